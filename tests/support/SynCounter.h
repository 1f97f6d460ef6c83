#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

// Counts the TCP connections tried to one IPv4 address and port, as seen by a packet socket on a
// network interface that every packet to that address reaches: the distinct source ports of the
// SYNs (SYN set, ACK clear) sent there. A retransmitted SYN keeps its connection's source port
// and counts once; a new connection has a new one. Everything else on the interface (neighbour
// discovery, IPv6 autoconfiguration, other addresses or ports) is ignored. Needs CAP_NET_RAW.
struct SynCounter {
    int fd = -1;
    in_addr_t address = 0;
    uint16_t port = 0;
    std::set<uint16_t> sourcePorts;
    unsigned lost = 0; // packets the kernel dropped because the socket's queue was full

    SynCounter() = default;
    SynCounter(const SynCounter&) = delete;
    SynCounter& operator=(const SynCounter&) = delete;
    ~SynCounter()
    {
        if (fd >= 0)
            close(fd);
    }

    // Starts listening on the interface; packets are queued from here on. False with a reason.
    bool open(const std::string& interface, const std::string& ipv4, int tcpPort, std::string& reason)
    {
        port = static_cast<uint16_t>(tcpPort);
        if (inet_pton(AF_INET, ipv4.c_str(), &address) != 1) {
            reason = "not an IPv4 address: " + ipv4;
            return false;
        }
        sockaddr_ll link {};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        if (link.sll_ifindex == 0) {
            reason = "no interface " + interface;
            return false;
        }
        // Datagram packets start at the IP header. Non-blocking: connections() takes what is queued.
        fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
            reason = "packet socket on " + interface + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // The connections tried so far: every queued packet is read first. -1 when packets were lost,
    // so the count cannot be trusted.
    int connections()
    {
        unsigned char packet[2048];
        sockaddr_ll from {};
        socklen_t fromLength = sizeof from;
        ssize_t length;
        while ((length = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength)) >= 0) {
            if (from.sll_pkttype != PACKET_OUTGOING)
                take(packet, static_cast<size_t>(length));
            fromLength = sizeof from;
        }
        tpacket_stats stats {};
        socklen_t statsLength = sizeof stats;
        if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &statsLength) == 0)
            lost += stats.tp_drops; // the kernel resets its counters on each read
        return lost > 0 ? -1 : static_cast<int>(sourcePorts.size());
    }

    // Notes the source port of a SYN to the address and port in one IPv4 packet.
    void take(const unsigned char* ip, size_t length)
    {
        if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP)
            return;
        size_t headerLength = static_cast<size_t>(ip[0] & 15) * 4;
        bool firstFragment = ((ip[6] & 0x1F) | ip[7]) == 0;
        in_addr_t destination;
        std::memcpy(&destination, ip + 16, sizeof destination);
        if (destination != address || !firstFragment || length < headerLength + 14)
            return;
        const unsigned char* tcp = ip + headerLength;
        uint16_t source = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
        uint16_t target = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
        bool syn = (tcp[13] & 0x02) != 0;
        bool ack = (tcp[13] & 0x10) != 0;
        if (target == port && syn && !ack)
            sourcePorts.insert(source);
    }
};
