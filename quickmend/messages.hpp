#pragma once
// Everything the installer shows or looks for, in one place. Detail lines under a stage carry
// their six-space indent in the text itself.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/executable.hpp"

namespace quickmend {

// The delta tool, expected beside the installer and started under this name.
inline const std::string PATCH_TOOL_NAME = "deltaforge" + std::string(platform::executable_suffix);
inline constexpr std::string_view PATCH_FILE_NAME = "app.asar.cn.patch";
inline constexpr std::string_view TARGET_DIR = "resources";
// The archive's own name first, then the name of its backup: a folder that holds only the
// backup (an earlier run was interrupted) is still something to patch.
inline constexpr std::array<std::string_view, 2> POSSIBLE_TARGET_FILENAMES = {"app.asar",
                                                                               "app.asar.jp.old"};
// Stage 1 builds the backup path from the first candidate plus this suffix: "app.asar" + ".jp.old"
// = "app.asar.jp.old". That must stay equal to the second candidate, or a backup found alone would
// not be the file the patch is applied to.
inline constexpr std::string_view BACKUP_EXTENSION = ".jp.old";

namespace text {

inline constexpr std::string_view TITLE = "自动补丁应用脚本";
inline constexpr std::string_view SUCCESS_TITLE = "成功";
inline constexpr std::string_view PROMPT = "按 Enter 键退出...";
inline constexpr std::string_view UNEXPECTED_FAILURE = "发生了一个未预料到的严重错误！";
// Stands in for exceptions not derived from std::exception, which carry no text.
inline constexpr std::string_view UNKNOWN_FAILURE = "未知错误";

inline constexpr std::string_view STAGE_1 = "[1/4] 正在检查所需文件...";
inline constexpr std::string_view TOOL_MISSING = "错误: 未找到补丁工具 '{}'。";
inline constexpr std::string_view PATCH_MISSING = "错误: 未找到补丁文件 '{}'。";
inline constexpr std::string_view KEEP_BESIDE_SCRIPT = "请确保它和本脚本在同一个目录下。";
inline constexpr std::string_view TARGET_DIR_MISSING = "错误: 未找到目标目录 '{}'。";
inline constexpr std::string_view RUN_IN_ROOT = "请确认脚本是否在正确的游戏/应用根目录下运行。";
inline constexpr std::string_view NO_TARGET_FILE = "错误: 在 '{}' 目录中未找到任何目标文件。";
inline constexpr std::string_view CANDIDATES_TRIED = "脚本尝试查找: {}";
inline constexpr std::string_view CHECKS_PASSED = "      检查通过！找到目标文件: {}";

inline constexpr std::string_view STAGE_2 = "[2/4] 正在备份原始文件...";
inline constexpr std::string_view BACKUP_EXISTS = "      警告: 备份文件 '{}' 已存在。";
inline constexpr std::string_view BACKUP_REUSED = "      将直接使用此备份文件作为补丁源。";
inline constexpr std::string_view BACKUP_MADE = "      备份成功: {} -> {}";
inline constexpr std::string_view BACKUP_FAILED = "错误: 备份文件时发生严重错误: {}";
inline constexpr std::string_view NOTHING_CHANGED = "操作已中断，未作任何更改。";
// What stage 2 says of a backup that cannot be the patch source.
inline constexpr std::string_view BACKUP_IS_A_FOLDER = "'{}' 是一个文件夹，不是文件";
inline constexpr std::string_view BACKUP_NOT_A_FILE = "'{}' 不是普通文件";

inline constexpr std::string_view STAGE_3 = "[3/4] 正在应用补丁，请稍候...";
inline constexpr std::string_view PATCH_APPLIED = "      补丁应用成功！";
inline constexpr std::string_view ARCHIVE_MISSING_AFTER_SUCCESS = "错误: 补丁工具报告成功，但未找到 '{}'（可能已被安全软件移除）。";
inline constexpr std::string_view TOOL_NOT_RUNNABLE = "错误: 无法执行 '{}'。请确保文件未损坏且路径正确。";
inline constexpr std::string_view RESTORED_AFTER_START_FAILURE = "      已自动从备份恢复原始文件。";
inline constexpr std::string_view PATCH_FAILED = "!!!!! 补丁应用失败 !!!!!";
inline constexpr std::string_view TOOL_SAID = "补丁工具返回了错误信息:";
inline constexpr std::string_view ERROR_DETAILS_RULE = "-------------------- 错误详情 --------------------";
inline constexpr std::string_view ERROR_DETAILS_END = "----------------------------------------------------";
inline constexpr std::string_view RESTORING = "正在尝试自动恢复原始文件...";
inline constexpr std::string_view RESTORED_AFTER_TOOL_FAILURE = "      原始文件已从备份中恢复。";
inline constexpr std::string_view NOTHING_TOUCHED = "      本次运行未改动任何文件：'{}' 和 '{}' 均保持原样。";
inline constexpr std::string_view MAYBE_STALE_BACKUP = "      如果游戏或应用更新过，'{}' 可能是旧版本留下的备份：请将它移到别处后重新运行本程序。";

inline constexpr std::string_view STAGE_4 = "[4/4] 操作完成！";
inline constexpr std::string_view REPORT_PATCHED = "补丁已成功应用到 '{}'。";
inline constexpr std::string_view REPORT_BACKUP = "原始文件已备份为 '{}'。";
inline constexpr std::string_view UNDO_RULE = "-------------------- 如何恢复原始文件 --------------------";
inline constexpr std::string_view UNDO_INTRO = "如果您想撤销补丁或游戏出现问题，请按以下步骤手动恢复:";
inline constexpr std::string_view UNDO_STEP_1 = "  1. 进入 '{}' 文件夹。";
inline constexpr std::string_view UNDO_STEP_2 = "  2. 删除当前的 '{}' 文件。";
// Takes the backup's name first, then the archive's.
inline constexpr std::string_view UNDO_STEP_3 = "  3. 将 '{}' 文件重命名为 '{}'。";
inline constexpr std::string_view UNDO_DONE = "这样就恢复到打补丁之前的状态了。";

}  // namespace text

// Puts `values` in place of the "{}" marks of `pattern`, in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string result;
  auto value = values.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const auto mark = pattern.find("{}", at);
    // Marks beyond the last value stay in the text as "{}", and values beyond the last mark are
    // dropped.
    if (mark == std::string_view::npos || value == values.end()) {
      result.append(pattern.substr(at));
      break;
    }
    // Only the pattern is searched, so a "{}" inside a value, such as a file name, is kept as it
    // is. With "{} -> {}" and the values a and b, the marks at 0 and 6 add "a", then " -> b".
    result.append(pattern.substr(at, mark - at)).append(*value++);
    at = mark + 2;
  }
  return result;
}

}  // namespace quickmend
