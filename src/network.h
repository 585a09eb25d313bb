#pragma once
// The host's network check, its IPv4 address list, and the UDP socket on
// which gateways' datagrams arrive.

#include <netinet/in.h>

// The UDP port on which packet forwarders send; fixed by the protocol's use.
inline constexpr unsigned short kGatewayUdpPort = 1700;

// Always true: no probe is made.
bool initializeNetwork();

// Writes "IP Address: " + address for every IPv4 address of the host except
// 127.0.0.1 to standard output, whatever the log level.
void printIPAddresses();

// Opens an IPv4 UDP socket bound to 0.0.0.0:1700. 0 on success, -1 on failure
// (the message is on standard error and no descriptor is left open).
int initializeUDPListener(int& udpSocket, sockaddr_in& serverAddr);

void closeUDPListener(int udpSocket);
