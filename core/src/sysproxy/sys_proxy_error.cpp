/*
 * Turns a SysProxyError into the Vietnamese text the user sees, and builds Io errors from an errno
 * value.
 */
#include "sysproxy/sys_proxy_error.hpp"

#include <cstring>

namespace qm {

std::string SysProxyError::display() const {
    switch (kind) {
    case Kind::Io:
        return "lỗi đọc/ghi file khôi phục: " + detail;
    case Kind::Apply:
        return "lỗi đặt proxy hệ thống: " + detail;
    case Kind::Unsupported:
        return "hệ điều hành này chưa hỗ trợ đặt proxy hệ thống";
    case Kind::NeedsHelper:
        return "cần cài trình trợ giúp (helper) để đặt proxy hệ thống";
    case Kind::Helper:
        return "helper báo lỗi: " + detail;
    }
    // Reached only when kind holds a value outside the named enumerators; the raw detail is shown
    // then.
    return detail;
}

SysProxyError io_error(const std::string& what, int err) {
    return SysProxyError::io(what + ": " + std::strerror(err));
}

} // namespace qm
