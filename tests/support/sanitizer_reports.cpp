/*
 * Gives one child process a directory for its sanitizer reports and reads them back. The
 * constructor picks out the option variables that are set, makes the directory and appends a
 * log_path to each value; the caller hands the result to the child through environment(). collect
 * joins the files found there, and the destructor deletes them. An empty directory_ means there is
 * nothing to list or remove, while setupError_ records that making the directory failed.
 */
#include "tests/support/sanitizer_reports.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace pellix {
namespace {

namespace fs = std::filesystem;

// LSAN_OPTIONS is read by AddressSanitizer's leak check as well, so its log_path
// has to point into the directory too.
constexpr std::array<std::string_view, 4> optionVariables{"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                                          "LSAN_OPTIONS"};

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

sanitizerReports::sanitizerReports(const environmentLookup& lookup) {
    std::vector<std::pair<std::string, std::string>> given;
    for (std::string_view name : optionVariables) {
        // A variable set to an empty string still counts as set; only nullopt skips it.
        if (auto value = lookup(std::string(name))) {
            given.emplace_back(std::string(name), std::move(*value));
        }
    }
    if (given.empty()) {
        return;
    }
    std::string base = lookup("TMPDIR").value_or("");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real path afterwards.
    std::string pattern = (base.empty() ? "/tmp" : base) + "/sanitizer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        setupError_ = "cannot make a directory for sanitizer reports (" + pattern + "): " + std::strerror(errno);
        return;
    }
    directory_ = pattern;
    // The runtime writes to <log_path>.<pid>; the last log_path in the list wins.
    for (auto& [name, value] : given) {
        // "detect_leaks=1" becomes "detect_leaks=1:log_path=<directory>/report"; an empty value
        // gets no leading colon.
        value += (value.empty() ? "" : ":") + std::string("log_path=") + directory_ + "/report";
    }
    // Assigned last, so after a failed mkdtemp environment() stays empty.
    environment_ = std::move(given);
}

sanitizerReports::~sanitizerReports() {
    if (!directory_.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
}

std::string sanitizerReports::collect() const {
    if (setupError_) {
        return *setupError_;
    }
    if (directory_.empty()) {
        return {};
    }
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overloads report failure through ec instead of throwing, and ec is checked
    // after the loop.
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    if (ec) {
        return "cannot list the sanitizer report directory " + directory_ + ": " + ec.message();
    }
    // Directory order is unspecified; sorting makes the text repeatable.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += "==> " + file.string() + " <==\n" + content.str();
        // Ends an unterminated report with a newline, so the next file's heading starts on its own
        // line.
        if (!text.ends_with('\n')) {
            text += '\n';
        }
    }
    return text;
}

}  // namespace pellix
