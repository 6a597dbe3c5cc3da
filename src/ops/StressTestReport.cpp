// The stress test's plain-text report and its export.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ops/StressTestManager.h"

namespace velmora {

namespace {

// Sixty '=' characters; the line frames the title block and closes the report.
const std::string separator(60, '=');

// Formats a fraction of one as a percentage with one decimal: 0.4567 gives "45.7%".
std::string percentText(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", fraction * 100.0);
    return text;
}

}  // namespace

std::string StressTestManager::generateReport() const {
    using F = StressTestFormat;
    // Built as a list of lines first, so headings, counters and event entries are appended in
    // order and joined once at the end.
    std::vector<std::string> lines{
        separator,
        "Velmora 屏幕廣播穩定性壓力測試診斷報告",
        "生成時間：" + F::localDateTime(wallNow(), false),
        separator,
        "測試目標：" + std::string(rawValue(chosen)) + " (" + F::hms(targetSeconds()) + ")",
        "測試狀態：" + std::string(rawValue(current)),
        "持續運行：" + F::hms(elapsed) + " (" + percentText(progress()) + ")",
        "",
        "【數據統計】",
        "- 總傳輸幀數：" + std::to_string(frames) + " 幀",
        "- 總數據吞吐：" + throughputFormatted(),
        "- 當前 / 平均幀率：" + F::oneDecimal(fps) + " / " + F::oneDecimal(meanFPS) + " FPS",
        "- 當前 / 峰值記憶體：" + F::oneDecimal(memoryMB) + " MB / " + F::oneDecimal(peakMB) +
            " MB",
        "",
        "【網路與容錯指標】",
        "- 學生機斷線次數：" + std::to_string(disconnects) + " 次",
        "- 自動重連成功數：" + std::to_string(reconnects) + " 次",
        "- 廣播異常次數：" + std::to_string(faults) + " 次",
        "- 自動故障復原：" + std::to_string(recoveries) + " 次",
        "",
        "【近期事件日誌 (最新 30 筆)】",
    };
    // At most reportEventCount entries, taken from the front of events in stored order.
    const std::size_t shown = std::min(events.size(), reportEventCount);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& event = events[i];
        lines.push_back("[" + event.timeString() + "] [" + std::string(rawValue(event.level)) +
                        "] " + event.message);
    }
    // With no events, a blank line stands in for the log, so the heading is followed by two blank
    // lines.
    if (shown == 0) lines.emplace_back();
    lines.emplace_back();
    lines.push_back(separator);
    lines.emplace_back(
        "本報告可供學校 IT 管理人員與 Velmora 工程團隊評估 24/48 小時長時間無人值守之可靠度。");
    lines.push_back("日誌完整存檔：" + logFile.string());
    lines.push_back(separator);

    // Joins with '\n' between lines and none after the last: {"a","b"} becomes "a\nb".
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) report += '\n';
        report += lines[i];
    }
    return report;
}

}  // namespace velmora
