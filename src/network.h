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

// Receive buffer that the listening socket asks for: room for several seconds
// of datagrams at thousands per second, while a burst waits to be read.
inline constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

// Raises the socket's receive buffer to `bytes` (past net.core.rmem_max when
// the process may). When the kernel grants less, one Normal line says so and
// names net.core.rmem_max. Returns the size granted, in bytes.
int raiseReceiveBuffer(int udpSocket, int bytes = kReceiveBufferBytes);
