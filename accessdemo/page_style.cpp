/*
 * Holds the shared style rules and builds the opening of a page around them. pageHead joins a
 * fixed prefix, the caller's title, the opening of the style element and pageStyle, in that order.
 * The result stops inside the open style element, so the caller must close it before writing the
 * body.
 */
#include "accessdemo/page_style.hpp"

namespace pellix {

// The header's extern declaration gives this const external linkage; without that include, other
// files could not link to it. Colours are set once on :root and read through var(). The status
// border follows its text colour through currentColor. The media block comes last so that its
// rules override earlier ones of equal weight: a 1000px window gives main 920px, a 600px one gives
// it 576px.
const std::string_view pageStyle = R"css(    :root {
      color-scheme: light;
      --bg: #f6f8fb;
      --panel: #ffffff;
      --text: #17181c;
      --muted: #606774;
      --line: #dfe5ed;
      --ok: #087f5b;
      --warn: #b45309;
      --link: #1d4ed8;
    }
    * { box-sizing: border-box; }
    body {
      margin: 0;
      min-height: 100vh;
      background: var(--bg);
      color: var(--text);
      font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
    }
    main { width: min(920px, calc(100% - 32px)); margin: 56px auto; }
    header { margin-bottom: 24px; }
    h1 { margin: 0 0 8px; font-size: clamp(28px, 5vw, 44px); line-height: 1.05; letter-spacing: 0; }
    p { margin: 0; color: var(--muted); }
    section {
      background: var(--panel);
      border: 1px solid var(--line);
      border-radius: 8px;
      padding: 22px;
      margin-top: 16px;
    }
    h2 { margin: 0 0 16px; font-size: 18px; letter-spacing: 0; }
    .status {
      display: inline-flex;
      align-items: center;
      gap: 8px;
      min-height: 32px;
      padding: 5px 10px;
      border: 1px solid currentColor;
      border-radius: 999px;
      font-weight: 650;
    }
    .status.ok { color: var(--ok); }
    .status.warn { color: var(--warn); }
    .grid {
      display: grid;
      grid-template-columns: minmax(150px, 220px) 1fr;
      gap: 10px 18px;
      align-items: start;
    }
    .key { color: var(--muted); font-weight: 600; }
    .value {
      min-width: 0;
      overflow-wrap: anywhere;
      font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
    }
    .button {
      display: inline-flex;
      align-items: center;
      justify-content: center;
      min-height: 40px;
      margin-top: 18px;
      padding: 8px 13px;
      border-radius: 8px;
      background: var(--link);
      color: #ffffff;
      font-weight: 700;
      text-decoration: none;
    }
    .button.secondary { background: #ffffff; color: var(--link); border: 1px solid var(--line); }
    .actions { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 18px; }
    .actions .button { margin-top: 0; }
    .steps { margin: 14px 0 0; padding-left: 20px; color: var(--text); }
    .steps li + li { margin-top: 8px; }
    .note { margin-bottom: 14px; }
    @media (max-width: 640px) {
      main { width: min(calc(100% - 24px), 920px); margin: 28px auto; }
      section { padding: 18px; }
      .grid { grid-template-columns: 1fr; gap: 4px 0; }
      .key { margin-top: 8px; }
    }
)css";

// The title is copied in as it stands, so plain text must go through escapeHTML first.
std::string pageHead(std::string_view title) {
    constexpr std::string_view beforeTitle =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "  <meta charset=\"utf-8\">\n"
        "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "  <title>";
    // The closing line feed puts the first rule on its own line, with its indent intact.
    constexpr std::string_view afterTitle = "</title>\n  <style>\n";
    std::string head;
    // The four sizes add up to the exact final length, so the appends need no second allocation.
    head.reserve(beforeTitle.size() + title.size() + afterTitle.size() + pageStyle.size());
    head.append(beforeTitle).append(title).append(afterTitle).append(pageStyle);
    return head;
}

}  // namespace pellix
