/*
 * Maps an errno value to message text for error reports: listed codes get fixed strings, EACCES
 * and EPERM share one, and the default copies strerror's text into the returned string, so later
 * strerror calls cannot change it.
 */
#include "system_error_text.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

std::string errno_description(int error_number) {
  switch (error_number) {
    case ENOENT: return "文件或目录不存在";
    case EACCES:
    case EPERM: return "拒绝访问";
    case EISDIR: return "这是一个目录，不是文件";
    case ENOTDIR: return "路径中的某一级不是目录";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出磁盘配额";
    case EFBIG: return "文件过大";
    case EROFS: return "文件系统为只读";
    case EIO: return "输入/输出错误";
    case EBUSY: return "文件正被占用";
    case ENOMEM: return "内存不足";
    case EXDEV: return "不能跨设备重命名";
    case ENAMETOOLONG: return "文件名过长";
    default: return std::strerror(error_number);
  }
}

}  // namespace platform
