/*
 * Opens and closes the UDP socket for gateway datagrams, enlarges its receive buffer and prints
 * the host's IPv4 addresses. No state is kept here: initializeUDPListener hands the descriptor to
 * the caller, who passes it to raiseReceiveBuffer and at the end to closeUDPListener. Failures to
 * open go to standard error, a buffer smaller than asked for goes to the log.
 */
#include "network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "functions.h"

bool initializeNetwork() {
    return true;
}

void printIPAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::cerr << "Could not retrieve network adapters." << std::endl;
        return;
    }
    // Frees the list on leaving the function; the entries point into it, so it must outlive the
    // loop.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test comes before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
        if (std::strcmp(text, "127.0.0.1") == 0) continue;
        std::cout << "IP Address: " << text << std::endl;
    }
}

int initializeUDPListener(int& udpSocket, sockaddr_in& serverAddr) {
    udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (udpSocket < 0) {
        std::cerr << "Error creating socket." << std::endl;
        return -1;
    }
    std::memset(&serverAddr, 0, sizeof serverAddr);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    serverAddr.sin_port = htons(kGatewayUdpPort);
    if (bind(udpSocket, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) < 0) {
        std::cerr << "Error binding socket to port 1700." << std::endl;
        // The return value alone tells of the failure, as udpSocket still holds the closed
        // descriptor's number.
        close(udpSocket);
        return -1;
    }
    return 0;
}

void closeUDPListener(int udpSocket) {
    close(udpSocket);
}

int raiseReceiveBuffer(int udpSocket, int bytes) {
    // SO_RCVBUFFORCE passes the system's cap but needs CAP_NET_ADMIN; without
    // it SO_RCVBUF is granted up to net.core.rmem_max.
    if (setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // Stays 0 if the reading fails, which then counts as less than asked for.
    int granted = 0;
    socklen_t size = sizeof granted;
    getsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    // The kernel reports twice the size it was given (it counts its own
    // bookkeeping), so half of the reading is what a request compares with.
    const int usable = granted / 2;
    // With a cap of 212992 and 8388608 asked for, the kernel reports 425984; half is 212992,
    // logged as 208 KiB against 8192 KiB.
    if (usable < bytes) {
        logMessage(LogLevel::Normal, "UDP receive buffer is " + std::to_string(usable / 1024) + " KiB, less than the " +
                                         std::to_string(bytes / 1024) +
                                         " KiB asked for: the kernel caps it at net.core.rmem_max (raise it with "
                                         "sysctl -w net.core.rmem_max=" + std::to_string(bytes) + ").");
    }
    return usable;
}
