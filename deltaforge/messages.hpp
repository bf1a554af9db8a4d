#pragma once
// Every text that deltaforge shows, in one place. "{}" marks where a path or a size goes
// (see with_value); the texts are otherwise printed exactly as written here.

#include <string>
#include <string_view>

namespace deltaforge::messages {

// Command line: the program, its commands and their arguments.
inline constexpr std::string_view PROGRAM_NAME = "deltaforge";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "一个用于创建和应用二进制文件补丁的工具。";
inline constexpr std::string_view COMMAND_SELECTOR_HELP = "可用的命令";
inline constexpr std::string_view CREATE_COMMAND = "create";
inline constexpr std::string_view CREATE_HELP = "比较两个文件并创建一个补丁文件。";
inline constexpr std::string_view APPLY_COMMAND = "apply";
inline constexpr std::string_view APPLY_HELP = "将补丁应用到旧文件以生成新文件。";
inline constexpr std::string_view OLD_FILE_ARGUMENT = "old_file";
inline constexpr std::string_view NEW_FILE_ARGUMENT = "new_file";
inline constexpr std::string_view PATCH_FILE_ARGUMENT = "patch_file";
inline constexpr std::string_view OUTPUT_FILE_ARGUMENT = "output_file";
inline constexpr std::string_view OLD_FILE_HELP = "旧版本（原始）文件路径";
inline constexpr std::string_view NEW_FILE_HELP = "新版本文件路径";
inline constexpr std::string_view PATCH_FILE_TO_CREATE_HELP = "要生成的补丁文件路径";
inline constexpr std::string_view PATCH_FILE_TO_APPLY_HELP = "要应用的补丁文件路径";
inline constexpr std::string_view OUTPUT_FILE_HELP = "还原后输出的新文件路径";
inline constexpr std::string_view HELP_FLAG = "-h,--help";
inline constexpr std::string_view HELP_FLAG_HELP = "显示此帮助信息并退出";

// Headings the generated help and usage use in place of the parser's English ones.
inline constexpr std::string_view USAGE_LABEL = "用法";
inline constexpr std::string_view OPTIONS_LABEL = "选项";
inline constexpr std::string_view COMMAND_LABEL = "命令";
inline constexpr std::string_view ARGUMENTS_LABEL = "参数";

// Usage errors (status 2), each after the usage line.
inline constexpr std::string_view COMMAND_REQUIRED = "错误: 需要一个命令（create 或 apply）。";
inline constexpr std::string_view UNKNOWN_COMMAND = "错误: 无效的命令 '{}'（可选: create, apply）。";
inline constexpr std::string_view MISSING_ARGUMENTS = "错误: 缺少参数: {}";
inline constexpr std::string_view EXTRA_ARGUMENTS = "错误: 多余或无法识别的参数: {}";
inline constexpr std::string_view USAGE_ERROR = "错误: {}";

// The create operation.
inline constexpr std::string_view READING_OLD_FILE = "正在读取旧文件: {}";
inline constexpr std::string_view READING_NEW_FILE = "正在读取新文件: {}";
inline constexpr std::string_view MAKING_PATCH = "正在计算差异并生成补丁...";
inline constexpr std::string_view WRITING_PATCH = "正在将补丁写入: {}";
inline constexpr std::string_view CREATE_SUCCEEDED = "补丁创建成功！";
inline constexpr std::string_view OLD_FILE_SIZE = "  - 旧文件大小: {} KB";
inline constexpr std::string_view NEW_FILE_SIZE = "  - 新文件大小: {} KB";
inline constexpr std::string_view PATCH_FILE_SIZE = "  - 补丁文件大小: {} KB";
inline constexpr std::string_view CREATE_FAILED = "创建补丁时发生未知错误: {}";

// The apply operation.
inline constexpr std::string_view READING_PATCH_FILE = "正在读取补丁文件: {}";
inline constexpr std::string_view APPLYING_PATCH = "正在应用补丁...";
inline constexpr std::string_view WRITING_OUTPUT = "正在将还原后的新文件写入: {}";
inline constexpr std::string_view APPLY_SUCCEEDED = "补丁应用成功！";
inline constexpr std::string_view OUTPUT_FILE_CREATED = "  - 输出文件 '{}' 已生成。";
inline constexpr std::string_view OUTPUT_FILE_SIZE = "  - 输出文件大小: {} KB";
inline constexpr std::string_view APPLY_FAILED = "应用补丁时发生未知错误: {}";
// What APPLY_FAILED says when the patch's record of its files does not fit.
inline constexpr std::string_view WRONG_OLD_FILE = "此补丁是为该文件的另一个版本制作的，不适用于当前文件";
inline constexpr std::string_view ALREADY_PATCHED = "该文件已经是打过此补丁的版本，无需再次应用";
inline constexpr std::string_view WRONG_NEW_FILE = "还原出的文件与补丁记录的校验值不符，补丁可能已损坏";

// Shared by both operations.
inline constexpr std::string_view SUMMARY_RULE = "------------------------------";
inline constexpr std::string_view FILE_NOT_FOUND = "错误: 文件未找到 - {}";
inline constexpr std::string_view OUT_OF_MEMORY = "内存不足";

// The text with its one "{}" replaced by `value`.
inline std::string with_value(std::string_view text, std::string_view value) {
  const auto slot = text.find("{}");
  if (slot == std::string_view::npos) return std::string(text);
  std::string result;
  result.reserve(text.size() + value.size());
  result.append(text.substr(0, slot)).append(value).append(text.substr(slot + 2));
  return result;
}

}  // namespace deltaforge::messages
