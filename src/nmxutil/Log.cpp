#include "nmxutil/Log.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <string>

namespace nmxutil {

spdlog::logger& Log() {
    // Built once on first use; stderr_sink_mt is thread-safe. Not registered globally, so it
    // never clashes with a logger of the same name elsewhere in the process.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>(
            "nmp", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_level(spdlog::level::info);
        l->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
        return l;
    }();
    return *logger;
}

std::string SourceLocationText(const SourceLocation& where) {
    std::string_view file = where.file_name() == nullptr ? "" : where.file_name();
    while (!file.empty() && file.back() == '/') file.remove_suffix(1);
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    if (file.empty()) file = ".";
    return fmt::format("{}:{}", file, where.line());
}

void LogListener(const SourceLocation& where, std::string_view event, std::string_view detail) {
    auto& log = Log();
    if (!log.should_log(spdlog::level::debug)) return;
    log.debug("{{{}}} [{}] {}", event, SourceLocationText(where), detail);
}

}  // namespace nmxutil
