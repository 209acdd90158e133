/*
 * Counts and sizes come from listing or parsing /proc/self at the moment of the call, with nothing
 * cached between calls.
 */
#include "processcounts.h"

#include <dirent.h>
#include <fstream>
#include <sstream>

namespace {

// The names of the entries of a /proc folder, "." and ".." left out.
template<typename Keep> int countEntries(const char *folder, Keep keep)
{
    DIR *dir = ::opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && keep(name))
            ++count;
    }
    ::closedir(dir);
    return count;
}

} // namespace

long statusKb(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a field name that is only the start of a longer one
        // does not match: "VmRSS" compares six characters.
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kb = -1;
        value >> kb;
        return kb;
    }
    return -1;
}

int openDescriptors()
{
    // opendir() holds a descriptor of its own while the folder is listed, and it appears there.
    return countEntries("/proc/self/fd", [](const std::string &) { return true; }) - 1;
}

int threadsOutsidePool()
{
    return countEntries("/proc/self/task", [](const std::string &tid) {
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps 15 characters of a thread's name, and this one is exactly 15, so it
        // compares whole.
        return name != "Thread (pooled)";
    });
}
