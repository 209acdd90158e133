#include "catfloor.h"

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

pid_t spawnCat(const std::string &input)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    char cat[] = "cat";
    char *argv[] = { cat, nullptr };
    pid_t pid = -1;
    if (posix_spawnp(&pid, "cat", &files, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

} // namespace

// cat opens the line before the chip starts, so that no line waits unread.
CatFloor::CatFloor(int baud, std::size_t lineBytes, std::chrono::seconds duration)
    : m_cat(spawnCat(m_line.slaveName())), m_chip(m_line.fd(), baud, lineBytes, duration)
{
}

CatFloor::~CatFloor()
{
    if (m_cat <= 0)
        return;
    ::kill(m_cat, SIGKILL);
    ::waitpid(m_cat, nullptr, 0);
}

// The scheduler's own count of the time on a CPU, in nanoseconds.
CpuTime CatFloor::cpu() const
{
    std::ifstream schedstat("/proc/" + std::to_string(m_cat) + "/schedstat");
    long long ns = 0;
    schedstat >> ns;
    return std::chrono::nanoseconds(ns);
}
