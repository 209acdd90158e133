#pragma once

#include <string>
#include <vector>

// Failed: a run did not finish; NotMeasured: a figure with a goal that the run
// was too short to measure. Either makes the benchmark's exit code 1.
enum class Verdict { Met, Missed, Info, Failed, NotMeasured };

// One line of the table.
struct Row
{
    std::string figure;
    std::string value;
    std::string goal;
    Verdict verdict = Verdict::Info;
};

Row judged(std::string figure, std::string value, std::string goal, bool met);
Row info(std::string figure, std::string value);
Row failed(std::string figure, std::string why);
Row notMeasured(std::string figure, std::string why, std::string goal);

// value with that many decimals and a unit, e.g. fixed(6.52, 3, "s") is "6.520 s".
std::string fixed(double value, int decimals, const std::string &unit = "");

// CPU model, core count, kernel, Qt and build, one "- name: value" line each.
std::string machineDescription();
// A Markdown table, aligned so that it also reads well in a terminal.
std::string table(const std::vector<Row> &rows);
bool anyFailed(const std::vector<Row> &rows);
