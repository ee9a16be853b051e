#include "fallback_writer.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "config_store.h"
#include "service_log.h"
#include "kiv/secret.h"

namespace kiv {
namespace {

struct Job {
    std::wstring config_path;
    FallbackSource source;
    std::shared_ptr<const ConfigSnapshot> snapshot;
};

// One thread, started on first use and never stopped (as the snapshot reaper's): it only
// ever waits for the next document.
class Writer {
public:
    static Writer& instance() {
        static Writer* writer = new Writer;  // never destroyed, as its thread
        return *writer;
    }

    void submit(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = std::move(job);
            if (!started_) start();
        }
        changed_.notify_all();
        if (!running_) run_pending();
    }

    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !pending_ && !busy_; });
    }

private:
    void start() {
        started_ = true;
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Without the thread each document is written where it is handed over.
        }
    }

    void run_pending() {
        std::optional<Job> job;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job = std::exchange(pending_, std::nullopt);
            busy_ = job.has_value();
        }
        if (job) write_fallback_snapshot(job->config_path, job->source, job->snapshot->document());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        changed_.notify_all();
    }

    void run() {
        // Sign-in requests come first: the snapshot of a large document takes a while, and
        // the tile can read the configuration itself until it is there.
        ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return pending_.has_value(); });
            }
            run_pending();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Job> pending_;
    bool busy_ = false;
    bool started_ = false;
    bool running_ = false;
};

bool same_source(const FallbackSource& a, const FallbackSource& b) {
    return a.identity == b.identity && a.hash == b.hash;
}

}  // namespace

void write_fallback_snapshot(const std::wstring& config_path, const FallbackSource& given, const Json& document) {
    const std::wstring path = fallback_snapshot_path(config_path);
    FallbackSource source = given;
    if (source.hash == ConfigHash{}) {
        // Handed over by a save: the hash of the bytes now at the path, if they are still the
        // ones the document came from (else a newer document is on its way).
        UniqueFile file;
        ConfigFileIdentity identity;
        unsigned long code = 0;
        std::string bytes;
        if (open_config_file(config_path, file, identity, code) != ConfigState::ok || identity != source.identity ||
            !read_open_config(file.get(), identity.size, bytes, code)) {
            return;
        }
        source.hash = config_hash(bytes);
        if (!is_config_envelope(config_text_of(bytes))) wipe(bytes);
    }
    FallbackSource existing;
    if (read_fallback_source(path, existing) && same_source(existing, source)) return;
    std::string bytes;
    if (!build_fallback_snapshot(document, source, bytes)) {
        ::DeleteFileW(path.c_str());
        log_line("Config", "fallback snapshot not kept for this document");
        return;
    }
    std::string error;
    if (!write_protected_file(path, bytes, error)) {
        // The tile then reads the configuration itself, as it can always do.
        ::DeleteFileW(path.c_str());
        log_line("Config", "fallback snapshot not written: " + error);
    }
}

void keep_fallback_snapshots(ConfigCache& cache) {
    cache.set_file_document_listener([](const std::wstring& path, const ConfigFileIdentity& identity,
                                        const ConfigHash& hash, const std::shared_ptr<const ConfigSnapshot>& snapshot) {
        Writer::instance().submit(Job{path, FallbackSource{identity, hash}, snapshot});
    });
}

void wait_for_fallback_snapshots() { Writer::instance().wait_idle(); }

}  // namespace kiv
