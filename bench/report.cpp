#include "report.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <thread>

namespace {

const char *verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Met:
        return "met";
    case Verdict::Missed:
        return "MISSED";
    case Verdict::Info:
        return "info";
    case Verdict::Failed:
        return "FAILED";
    case Verdict::NotMeasured:
        return "NOT MEASURED";
    }
    return "";
}

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        const std::size_t colon = line.find(':');
        return colon == std::string::npos ? line : line.substr(colon + 2);
    }
    return "unknown";
}

std::string kernel()
{
    utsname name {};
    if (::uname(&name) != 0)
        return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

std::string cells(const std::vector<std::string> &texts, const std::vector<std::size_t> &widths)
{
    std::string line = "|";
    for (std::size_t i = 0; i < texts.size(); ++i)
        line += " " + texts[i] + std::string(widths[i] - texts[i].size(), ' ') + " |";
    return line + "\n";
}

} // namespace

Row judged(std::string figure, std::string value, std::string goal, bool met)
{
    return { std::move(figure), std::move(value), std::move(goal),
             met ? Verdict::Met : Verdict::Missed };
}

Row info(std::string figure, std::string value)
{
    return { std::move(figure), std::move(value), "-", Verdict::Info };
}

Row failed(std::string figure, std::string why)
{
    return { std::move(figure), std::move(why), "-", Verdict::Failed };
}

Row notMeasured(std::string figure, std::string why, std::string goal)
{
    return { std::move(figure), std::move(why), std::move(goal), Verdict::NotMeasured };
}

std::string fixed(double value, int decimals, const std::string &unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return unit.empty() ? text : std::string(text) + " " + unit;
}

std::string machineDescription()
{
    return "- CPU: " + cpuModel() + "\n"
        + "- cores: " + std::to_string(std::thread::hardware_concurrency()) + " (logical)\n"
        + "- kernel: " + kernel() + "\n" + "- Qt: " + qVersion() + ", platform "
        + QGuiApplication::platformName().toStdString() + "\n" + "- build: " + KESTRANE_BUILD_TYPE
        + "\n";
}

std::string table(const std::vector<Row> &rows)
{
    const std::vector<std::string> head { "figure", "value", "goal", "result" };
    std::vector<std::size_t> widths;
    for (const std::string &h : head)
        widths.push_back(h.size());
    for (const Row &r : rows) {
        const std::vector<std::string> texts { r.figure, r.value, r.goal, verdictText(r.verdict) };
        for (std::size_t i = 0; i < texts.size(); ++i)
            widths[i] = std::max(widths[i], texts[i].size());
    }
    std::string out = cells(head, widths);
    std::vector<std::string> rule;
    for (std::size_t w : widths)
        rule.push_back(std::string(w, '-'));
    out += cells(rule, widths);
    for (const Row &r : rows)
        out += cells({ r.figure, r.value, r.goal, verdictText(r.verdict) }, widths);
    return out;
}

bool anyFailed(const std::vector<Row> &rows)
{
    return std::any_of(rows.begin(), rows.end(), [](const Row &r) {
        return r.verdict == Verdict::Failed || r.verdict == Verdict::NotMeasured;
    });
}
