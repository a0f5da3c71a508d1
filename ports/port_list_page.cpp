/*
 * Renders a finished port list as one HTML page by filling a fixed template. Each port becomes a
 * list item through row, which takes links, hint and fixes from the same functions as the JSON, so
 * both answers agree. Values are escaped as they enter the markup, and the finished pieces are
 * then put in without a second escaping. The page refreshes itself by fetching its own address and
 * swapping two elements.
 */
#include "ports/port_list_page.hpp"

#include <algorithm>

#include "accessdemo/escape_html.hpp"
#include "accessdemo/page_style.hpp"
#include "accessdemo/text_replacer.hpp"
#include "ports/loopback_family.hpp"
#include "ports/ports_texts.hpp"

namespace pellix {
namespace {

// The text after {{HEAD}} is CSS and closes the style element itself, so the head put there has to
// end inside an open one. The script finds the elements to swap by the ids status and ports, in
// the page shown and in the one fetched: renaming an id here means renaming it in the script. A
// failed fetch leaves the old list standing until the next try.
constexpr std::string_view pageTemplate = R"html({{HEAD}}    .ports { list-style: none; margin: 0; padding: 0; }
    .ports li {
      display: flex;
      flex-wrap: wrap;
      align-items: baseline;
      gap: 4px 16px;
      padding: 10px 0;
      border-top: 1px solid var(--line);
    }
    .ports li:first-child { border-top: 0; padding-top: 0; }
    .ports li:last-child { padding-bottom: 0; }
    .port { min-width: 56px; font-weight: 700; }
    .ports a { color: var(--link); font-weight: 600; overflow-wrap: anywhere; }
    .ports .process { color: var(--muted); font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
    .ports li.dead { color: var(--muted); opacity: 0.55; }
    .ports .fixes { flex-basis: 100%; }
  </style>
</head>
<body>
  <main>
    <header>
      <div class="status {{STATUS_CLASS}}" id="status">{{STATUS_TEXT}}</div>
      <h1>{{TITLE}}</h1>
      <p>The ports this Pellix proxy forwards to on <strong>{{TARGET}}</strong>.</p>
      <div class="actions">
        <a class="button secondary" id="requests-link" href="/__pellix/requests">Requests</a>
      </div>
    </header>
    <section>
      <h2>Ports</h2>
      <ul class="ports" id="ports">
{{ROWS}}
      </ul>
    </section>
    <section>
      <h2>How this list is made</h2>
      <p>{{HOW}}</p>
    </section>
  </main>
  <script>
    setInterval(async () => {
      try {
        const reply = await fetch(location.href, { cache: 'no-store' });
        const page = new DOMParser().parseFromString(await reply.text(), 'text/html');
        for (const id of ['status', 'ports']) {
          document.getElementById(id).replaceWith(page.getElementById(id));
        }
      } catch {}
    }, 5000);
  </script>
</body>
</html>
)html";

constexpr std::string_view rowIndent = "        ";

std::string row(const portList& list, const portState& port) {
    std::string out(rowIndent);
    out += port.Listening ? R"(<li class="live">)" : R"(<li class="dead">)";
    out += R"(<span class="port">)" + std::to_string(port.Port) + "</span>";
    auto links = portLinks(list, port.Port);
    if (links.empty()) {
        out += "<span>" + escapeHTML(noSuffixText) + "</span>";
    } else {
        // Shown without the scheme and the closing slash.
        std::string_view shown = links.front();
        // With port 5173, suffix dev.test and HostPort ":8080" the text shown is
        // 5173.dev.test:8080. It is a view into links, so links must stay unchanged while it is
        // used.
        shown.remove_prefix(shown.find("://") + 3);
        shown.remove_suffix(1);
        // A port that does not listen gets its address as plain text, since a link would lead to
        // no server.
        if (port.Listening) {
            out += R"(<a href=")" + escapeHTML(links.front()) + R"(">)" + escapeHTML(shown) + "</a>";
        } else {
            out += "<span>" + escapeHTML(shown) + "</span>";
        }
    }
    // The hint comes first because a port with OtherFamilyAddress is also not listening, and the
    // plain "not listening" would hide the reason. A listening port whose owner was not seen gets
    // no closing note.
    if (!port.OtherFamilyAddress.empty()) {
        out += R"(<span class="hint">)" + escapeHTML(otherFamilyHint(port.OtherFamilyAddress, list.TargetHost)) +
               "</span>";
        std::string fixes;
        for (const std::string& fix : otherFamilyFixes(list.TargetHost)) {
            // The joining text goes between the ways out, so an empty string marks the first. The
            // sentence is escaped as a whole afterwards.
            if (!fixes.empty()) {
                fixes += fixesJoinText;
            }
            fixes += fix;
        }
        out += R"(<span class="fixes">)" + escapeHTML(fixes) + "</span>";
    } else if (!port.Listening) {
        out += "<span>" + escapeHTML(notListeningText) + "</span>";
    } else if (!port.Process.empty()) {
        out += R"(<span class="process">)" + escapeHTML(port.Process) + "</span>";
    }
    out += "</li>";
    return out;
}

}  // namespace

std::string renderPortListPage(const portList& list) {
    std::string rows;
    for (const portState& port : list.Ports) {
        if (!rows.empty()) {
            rows += '\n';
        }
        rows += row(list, port);
    }
    // A row is never empty, so this means the list has no ports. The text takes a list item's form
    // to stay valid inside the ul.
    if (rows.empty()) {
        rows = std::string(rowIndent) + "<li>" + escapeHTML(nothingListeningText) + "</li>";
    }
    // Two listening ports out of three give "2 of 3 listening" with the class ok; with none
    // listening the class is warn. The text is built from numbers and fixed words, so it needs no
    // escaping.
    auto listening = std::count_if(list.Ports.begin(), list.Ports.end(), [](const portState& p) { return p.Listening; });
    std::string status = std::to_string(listening) + " of " + std::to_string(list.Ports.size()) + " listening";
    const std::string title = escapeHTML(portPageTitle);
    const std::string head = pageHead(title);
    const std::string target = escapeHTML(list.TargetHost);
    const std::string how = escapeHTML(list.Probe == listeningProbe::socketTable ? socketTableHowText : connectHowText);
    // rows and head go in as they are because they hold markup: escaping them here would show
    // their tags as text.
    const replacement placeholders[] = {
        {"{{HEAD}}", head},
        {"{{TITLE}}", title},
        {"{{STATUS_CLASS}}", listening > 0 ? "ok" : "warn"},
        {"{{STATUS_TEXT}}", status},
        {"{{TARGET}}", target},
        {"{{ROWS}}", rows},
        {"{{HOW}}", how},
    };
    return replaceAll(pageTemplate, placeholders);
}

}  // namespace pellix
