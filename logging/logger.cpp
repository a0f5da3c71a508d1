#include "logging/logger.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "logging/log_line.hpp"
#include "logging/thread_log.hpp"

namespace pellix {
namespace {

// A request's line fits here unless its texts are long, and encoding it on the
// stack spares the line's allocation. The write costs far more than either way of
// encoding: BM_logRequest in build-release/bench/hot_path_bench.
constexpr std::size_t stackLineRoom = 4096;

}  // namespace

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

void proxyLogger::operator()(logRecord& record) const {
    if (sink_) {
        write(record, nullptr, nullptr);
    }
}

void proxyLogger::write(logRecord& record, timestampCache* time, lineBatch* batch, const lineHook* hook) const {
    auto stamped = clock_();
    completeLogRecord(record, stamped, time);
    auto out = [&](std::string_view line) {
        if (hook) {
            hook->call(hook->context, line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0)), stamped);
        }
        batch ? batch->add(line) : sink_->write(line);
    };
    if (maxLineSize(record) <= stackLineRoom) {
        std::array<char, stackLineRoom> room;
        char* end = writeLogLine(room.data(), record);
        out(std::string_view(room.data(), static_cast<std::size_t>(end - room.data())));
    } else {
        out(encodeLogLine(record));
    }
}

namespace {

// Lends `spare` to `field` while it is empty, and takes it back.
class lent {
public:
    lent(std::string& field, std::string& spare) : field_(field), spare_(spare), lending_(field.empty()) {
        if (lending_) {
            spare_.clear();
            std::swap(field_, spare_);
        }
    }
    ~lent() {
        if (lending_) {
            std::swap(field_, spare_);
        }
    }
    lent(const lent&) = delete;
    lent& operator=(const lent&) = delete;

private:
    std::string& field_;
    std::string& spare_;
    bool lending_;
};

}  // namespace

void proxyLogger::logAndDiscard(logRecord& record, threadLog& thread, const lineHook* hook) const {
    if (!sink_) {
        return;
    }
    lent schema(record.Schema, thread.schema);
    lent timestamp(record.Timestamp, thread.timestamp);
    lineBatch* batch = thread.batch && thread.batch->targets(*sink_) ? &*thread.batch : nullptr;
    write(record, &thread.time, batch, hook);
}

proxyLogger stdoutLogger() { return proxyLogger(stdoutSink()); }

void fatal(std::string_view message) {
    logRecord r;
    r.Level = "error";
    r.Event = "fatal";
    r.Message = message;
    r.Error = message;
    proxyLogger(std::make_shared<fdSink>(STDERR_FILENO))(r);
    std::_Exit(1);
}

}  // namespace pellix
