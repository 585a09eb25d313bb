#pragma once
// Owners of the client library's handles: a result set freed and a connection
// closed when their owner ends, whatever the path.

#include <mysql.h>

#include <memory>

struct ResultDeleter {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

struct ConnectionDeleter {
    void operator()(MYSQL* conn) const { mysql_close(conn); }
};
using ConnectionPtr = std::unique_ptr<MYSQL, ConnectionDeleter>;
