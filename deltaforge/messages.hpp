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
// Registered with the parser and compared again after parsing, where a name other than this one
// leads to apply. The usage errors below spell out both command names, so a rename must reach them
// too.
inline constexpr std::string_view CREATE_COMMAND = "create";
inline constexpr std::string_view CREATE_HELP = "比较两个文件并创建一个补丁文件。";
inline constexpr std::string_view APPLY_COMMAND = "apply";
inline constexpr std::string_view APPLY_HELP = "将补丁应用到旧文件以生成新文件。";
// With no leading dash, the parser takes these names as positionals, which is what the search for
// missing arguments looks for.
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
// Used both as the formatter's label and as the group name of the options.
inline constexpr std::string_view OPTIONS_LABEL = "选项";
inline constexpr std::string_view COMMAND_LABEL = "命令";
inline constexpr std::string_view ARGUMENTS_LABEL = "参数";

// Usage errors (status 2), each after the usage line.
inline constexpr std::string_view COMMAND_REQUIRED = "错误: 需要一个命令（create 或 apply）。";
// Chosen when no command was selected and the first leftover word has no leading dash: "foo" ends
// here, "--foo" in EXTRA_ARGUMENTS.
inline constexpr std::string_view UNKNOWN_COMMAND = "错误: 无效的命令 '{}'（可选: create, apply）。";
inline constexpr std::string_view MISSING_ARGUMENTS = "错误: 缺少参数: {}";
inline constexpr std::string_view EXTRA_ARGUMENTS = "错误: 多余或无法识别的参数: {}";
// The fallback when no case above fits; the slot takes the parser's own message.
inline constexpr std::string_view USAGE_ERROR = "错误: {}";

// The create operation.
inline constexpr std::string_view READING_OLD_FILE = "正在读取旧文件: {}";
inline constexpr std::string_view READING_NEW_FILE = "正在读取新文件: {}";
// Must stay on one line: on a terminal it is rewritten in place after a carriage return as the
// percentage grows.
inline constexpr std::string_view MAKING_PATCH = "正在计算差异并生成补丁...";
inline constexpr std::string_view WRITING_PATCH = "正在将补丁写入: {}";
inline constexpr std::string_view CREATE_SUCCEEDED = "补丁创建成功！";
inline constexpr std::string_view OLD_FILE_SIZE = "  - 旧文件大小: {} KB";
inline constexpr std::string_view NEW_FILE_SIZE = "  - 新文件大小: {} KB";
inline constexpr std::string_view PATCH_FILE_SIZE = "  - 补丁文件大小: {} KB";
// The slot takes an engine fault's description, the out-of-memory text or another exception's own
// message. A file that is not found skips this wrapper and uses FILE_NOT_FOUND alone.
inline constexpr std::string_view CREATE_FAILED = "创建补丁时发生未知错误: {}";

// The apply operation.
inline constexpr std::string_view READING_PATCH_FILE = "正在读取补丁文件: {}";
inline constexpr std::string_view APPLYING_PATCH = "正在应用补丁...";
inline constexpr std::string_view WRITING_OUTPUT = "正在将还原后的新文件写入: {}";
inline constexpr std::string_view APPLY_SUCCEEDED = "补丁应用成功！";
inline constexpr std::string_view OUTPUT_FILE_CREATED = "  - 输出文件 '{}' 已生成。";
inline constexpr std::string_view OUTPUT_FILE_SIZE = "  - 输出文件大小: {} KB";
inline constexpr std::string_view APPLY_FAILED = "应用补丁时发生未知错误: {}";

// What the failure lines say of each fault the engine reports (see description_of in
// operations.cpp). "{}" is the stream's name, below.
inline constexpr std::string_view PATCH_TOO_SHORT = "补丁文件过短，不是有效的 BSDIFF40 补丁";
inline constexpr std::string_view NOT_A_PATCH = "补丁文件头无效：缺少 BSDIFF40 标识";
inline constexpr std::string_view NEGATIVE_HEADER_FIELD = "补丁文件头无效：长度为负数";
inline constexpr std::string_view STREAMS_PAST_END = "补丁文件头无效：数据块长度超出文件大小";
inline constexpr std::string_view NEGATIVE_RUN = "补丁已损坏：控制数据中的长度为负数";
inline constexpr std::string_view RUN_PAST_NEW_SIZE = "补丁已损坏：控制数据超出新文件大小";
inline constexpr std::string_view OLD_POSITION_OVERFLOW = "补丁已损坏：控制数据中的偏移量溢出";
inline constexpr std::string_view STREAM_ENDS_EARLY = "补丁已损坏：{}数据块提前结束";
inline constexpr std::string_view STREAM_CORRUPT = "补丁已损坏：{}数据块的压缩数据无效";
inline constexpr std::string_view STREAM_CUT_OFF = "补丁已损坏：{}数据块被截断";
inline constexpr std::string_view CONTROL_STREAM = "控制";
inline constexpr std::string_view DIFF_STREAM = "差异";
inline constexpr std::string_view EXTRA_STREAM = "新增";
inline constexpr std::string_view RECORD_CUT_OFF = "补丁已损坏：控制数据末尾的文件校验记录不完整";
inline constexpr std::string_view RECORD_OVERLONG = "补丁已损坏：控制数据末尾的文件校验记录之后还有多余的数据";
inline constexpr std::string_view RECORD_MALFORMED = "补丁已损坏：控制数据末尾的文件校验记录无效";
inline constexpr std::string_view RECORD_VERSION_UNKNOWN = "补丁的文件校验记录版本不受支持，请使用更新版本的 deltaforge";
inline constexpr std::string_view WRONG_OLD_FILE = "此补丁是为该文件的另一个版本制作的，不适用于当前文件";
inline constexpr std::string_view ALREADY_PATCHED = "该文件已经是打过此补丁的版本，无需再次应用";
inline constexpr std::string_view WRONG_NEW_FILE = "还原出的文件与补丁记录的校验值不符，补丁可能已损坏";
// Here the slot takes the exception's own message, not a stream's name.
inline constexpr std::string_view INTERNAL_FAULT = "程序内部错误（{}）";

// Shared by both operations.
inline constexpr std::string_view SUMMARY_RULE = "------------------------------";
inline constexpr std::string_view FILE_NOT_FOUND = "错误: 文件未找到 - {}";
inline constexpr std::string_view OUT_OF_MEMORY = "内存不足";

// The text with its one "{}" replaced by `value`.
inline std::string with_value(std::string_view text, std::string_view value) {
  // Only the first slot is sought and the inserted value is not scanned, so a path that itself
  // contains "{}" is printed unchanged.
  const auto slot = text.find("{}");
  // A text without a slot drops the value, which lets description_of pass a stream name for every
  // fault.
  if (slot == std::string_view::npos) return std::string(text);
  std::string result;
  result.reserve(text.size() + value.size());
  // The 2 steps over the braces: "a {} b" has its slot at 2, so the tail starts at 4. A slot at
  // the very end leaves an empty tail.
  result.append(text.substr(0, slot)).append(value).append(text.substr(slot + 2));
  return result;
}

}  // namespace deltaforge::messages
