#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix {

// Looks up one variable of this process's environment; empty when it is unset.
using environmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// getenv, as an environmentLookup.
std::optional<std::string> processEnvironment(const std::string& name);

// Where the sanitizer reports of one child go. A sanitized test run sets
// ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS or LSAN_OPTIONS; each one that is set
// is handed on to the child with log_path pointing into a fresh directory of the
// child's own, so that a report becomes a file there rather than lines on a stderr
// that nobody reads once the child is killed. With none of them set this makes no
// directory and adds nothing. Not copyable; the destructor removes the directory.
class sanitizerReports {
public:
    explicit sanitizerReports(const environmentLookup& lookup = processEnvironment);
    ~sanitizerReports();
    sanitizerReports(const sanitizerReports&) = delete;
    sanitizerReports& operator=(const sanitizerReports&) = delete;

    // The variables to add to the child's environment; empty when none is set.
    const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }
    // Every report written so far, each after a line naming its file; empty when
    // there is none. Also not empty when the directory could not be made, since
    // reports would then go unseen.
    std::string collect() const;

private:
    std::string directory_;
    std::optional<std::string> setupError_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

}  // namespace pellix
