#pragma once

#include <functional>
#include <sstream>
#include <string>

#include "Sandbox.h"

// Counts this namespace's TCP sockets that match: their local and remote ports, state (two hex
// digits) and inode (0 for a connection still in a listener's queue, which no process holds yet).
inline int socketsWhere(const std::function<bool(int localPort, int remotePort, const std::string& state, long inode)>& match)
{
    std::istringstream lines(readFile("/proc/self/net/tcp"));
    std::string line;
    std::getline(lines, line); // the heading
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        long inode = -1;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local.size() > 5 && remote.size() > 5)
            count += match(std::stoi(local.substr(local.size() - 4), nullptr, 16),
                           std::stoi(remote.substr(remote.size() - 4), nullptr, 16), state, inode);
    }
    return count;
}
