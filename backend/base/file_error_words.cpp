#include "base/file_error_words.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "vosketra/platform/error.hpp"

namespace vosketra::file_error_words {
namespace {

// The folders the product makes, by the name of their own folder, with the words the seller
// knows them by. A path is said by the deepest of them it lies in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFolders = {{
    {"Recordings", "录制文件夹"},
    {"待处理录播", "导入文件夹"},
    {"成品", "成品文件夹"},
    {"runtime", "运行状态文件夹"},
    {"logs", "日志文件夹"},
    {"config", "配置文件夹"},
    {"models", "模型文件夹"},
    {"workspaces", "账号工作区"},
}};

// The reasons the system gives in English (strerror), as the seller reads them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kReasons = {{
    {"No space left on device", "磁盘空间不足"},
    {"Disk quota exceeded", "磁盘空间不足"},
    {"Read-only file system", "磁盘为只读"},
    {"Permission denied", "没有访问权限"},
    {"Operation not permitted", "没有访问权限"},
    {"Not a directory", "路径中有文件占用了文件夹的位置"},
    {"Is a directory", "文件的位置被同名文件夹占用"},
    {"File exists", "同名文件已存在"},
    {"No such file or directory", "找不到文件或文件夹"},
    {"Too many open files", "打开的文件过多"},
    {"Input/output error", "磁盘读写出错"},
    {"Directory not empty", "文件夹不是空的"},
    {"Too many levels of symbolic links", "路径中的链接过多"},
    {"File name too long", "文件名过长"},
    {"Device or resource busy", "文件正被占用"},
    {"Resource temporarily unavailable", "暂时无法访问"},
    {"Cannot allocate memory", "内存不足"},
}};

constexpr std::string_view kFilesystemError = "filesystem error: ";
constexpr std::string_view kHiddenPath = "[本机路径已隐藏]";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Where `text` holds `needle`, ASCII letters in any case; npos when it does not.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from = 0) {
  const std::string folded = text::to_lower_ascii(text);
  return folded.find(text::to_lower_ascii(needle), from);
}

// A path starts at a separator or a drive after a blank, an opening mark or the start.
bool path_boundary(std::string_view text, std::size_t at) {
  if (at == 0) {
    return true;
  }
  const char before = text[at - 1];
  if (before == ' ' || before == '\t' || before == '(' || before == '[' || before == '"' ||
      before == '\'' || before == '=') {
    return true;
  }
  // "：" and "（" end with these bytes in UTF-8.
  return text.substr(0, at).ends_with("：") || text.substr(0, at).ends_with("（");
}

std::size_t path_start_length(std::string_view text, std::size_t at) {
  if (!path_boundary(text, at)) {
    return 0;
  }
  if (text[at] == '/' && at + 1 < text.size() && text[at + 1] != ' ' && text[at + 1] != '/') {
    return 1;
  }
  if (text.substr(at).starts_with("\\\\")) {
    return 2;
  }
  const bool drive =
      at + 2 < text.size() &&
      ((text[at] >= 'a' && text[at] <= 'z') || (text[at] >= 'A' && text[at] <= 'Z')) &&
      text[at + 1] == ':' && text[at + 2] == '\\';
  return drive ? 3 : 0;
}

// Where a path that begins at `start` ends: at a mark that closes it, at ": " before the
// system's reason, or at a blank before Chinese words (a name with a blank in it, "a b.mp4" or
// "Program Files", keeps its path whole).
std::size_t path_end(std::string_view text, std::size_t start) {
  static constexpr std::array<std::string_view, 7> kClosers = {"\"", "'",  "]", ")",
                                                               "）", "，", "。"};
  std::size_t at = start;
  // A bracketed part of the path ("/home/[用户]/…", as the home folder is hidden) is no end.
  int brackets = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (rest.front() == '\n' || rest.front() == '\r' || rest.starts_with(": ") ||
        rest.starts_with("：") || rest.starts_with("；")) {
      return at;
    }
    if (rest.front() == '[') {
      ++brackets;
    } else if (rest.front() == ']' && brackets > 0) {
      --brackets;
      ++at;
      continue;
    }
    for (std::string_view closer : kClosers) {
      if (rest.starts_with(closer)) {
        return at;
      }
    }
    if (rest.front() == ' ' || rest.front() == '\t') {
      std::size_t next = at + 1;
      bool separator = false;
      bool ascii = next < text.size() && text[next] != ' ';
      while (next < text.size() && text[next] != ' ' && text[next] != '\n' &&
             !text.substr(next).starts_with(": ")) {
        separator = separator || is_separator(text[next]);
        ascii = ascii && static_cast<unsigned char>(text[next]) < 0x80;
        ++next;
      }
      if (!separator && !ascii) {
        return at;
      }
    }
    ++at;
  }
  // A colon or dot closing the sentence is no part of the path.
  while (at > start && (text[at - 1] == ':' || text[at - 1] == '.')) {
    --at;
  }
  return at;
}

struct Place {
  std::string folder;
  // The path ends at that folder itself, not inside it.
  bool is_folder_itself = false;
};

Place place_of(std::string_view path) {
  Place place;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !is_separator(path[end])) {
      ++end;
    }
    const std::string_view component = path.substr(begin, end - begin);
    bool known = false;
    for (const auto& [name, words] : kFolders) {
      if (component == name) {
        place.folder = std::string(words);
        known = true;
      }
    }
    std::size_t next = end;
    while (next < path.size() && is_separator(path[next])) {
      ++next;
    }
    if (known) {
      place.is_folder_itself = next >= path.size();
    } else if (!component.empty() && !place.folder.empty()) {
      place.is_folder_itself = false;
    }
    if (end >= path.size()) {
      break;
    }
    begin = next;
  }
  return place;
}

std::string reason_words(std::string_view reason) {
  const std::string trimmed = text::trim(reason);
  for (const auto& [english, chinese] : kReasons) {
    if (text::to_lower_ascii(trimmed) == text::to_lower_ascii(english)) {
      return std::string(chinese);
    }
  }
  return trimmed;
}

// "filesystem error: <step>: <reason> [<path>] [<path>]" as the step on the first path's
// folder and the reason.
std::string filesystem_error_words(std::string_view error) {
  const std::size_t step_end = error.find(": ");
  const std::string_view step = error.substr(0, step_end);
  std::string_view rest = step_end == std::string_view::npos ? "" : error.substr(step_end + 2);
  const std::size_t bracket = rest.find(" [");
  const std::string_view reason = rest.substr(0, bracket);
  std::string_view first_path;
  if (bracket != std::string_view::npos) {
    const std::size_t close = rest.find(']', bracket);
    first_path = rest.substr(bracket + 2, close == std::string_view::npos ? std::string_view::npos
                                                                          : close - bracket - 2);
  }
  const std::string folded = text::to_lower_ascii(step);
  const bool on_folder = folded.find("director") != std::string::npos;
  std::string verb = "访问";
  if (folded.find("create") != std::string::npos) {
    verb = "创建";
  } else if (folded.find("remove") != std::string::npos) {
    verb = "删除";
  } else if (folded.find("rename") != std::string::npos ||
             folded.find("copy") != std::string::npos ||
             folded.find("resize") != std::string::npos) {
    verb = "写入";
  } else if (on_folder) {
    verb = "读取";
  }
  const std::string noun = on_folder ? "文件夹" : "文件";
  const Place place = place_of(first_path);
  std::string said;
  if (place.folder.empty()) {
    said = "无法" + verb + noun;
  } else if (place.is_folder_itself && on_folder) {
    said = "无法" + verb + place.folder;
  } else {
    said = "无法在" + place.folder + "中" + verb + noun;
  }
  const std::string why = reason_words(reason);
  return why.empty() ? said : said + "：" + why;
}

// Every absolute path replaced by the folder it lies in.
std::string paths_in_words(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lead = path_start_length(text, at);
    if (lead == 0) {
      out += text[at++];
      continue;
    }
    const std::size_t end = std::max(path_end(text, at + lead), at + lead);
    const Place place = place_of(text.substr(at, end - at));
    if (place.folder.empty()) {
      out += kHiddenPath;
    } else {
      // "打开锁文件失败 /…/Recordings/x" reads "打开锁文件失败（录制文件夹）".
      if (out.ends_with(' ')) {
        out.pop_back();
      }
      out += "（" + place.folder + "）";
    }
    at = end;
  }
  return out;
}

// The system's English reasons in Chinese; ": " before one becomes "：".
std::string reasons_in_words(std::string text) {
  for (const auto& [english, chinese] : kReasons) {
    std::size_t found = find_folded(text, english);
    while (found != std::string::npos) {
      std::size_t begin = found;
      std::string words(chinese);
      if (begin >= 2 && text.compare(begin - 2, 2, ": ") == 0) {
        begin -= 2;
        words = "：" + words;
      }
      text.replace(begin, found + english.size() - begin, words);
      found = find_folded(text, english, begin + words.size());
    }
  }
  return text;
}

}  // namespace

std::string folder_words(std::string_view path) { return place_of(path).folder; }

std::string error_reason(const std::exception& error) {
  int number = 0;
  if (const auto* platform_error = dynamic_cast<const platform::PlatformError*>(&error)) {
    number = platform_error->code();
  } else if (const auto* system_error = dynamic_cast<const std::system_error*>(&error);
             system_error != nullptr &&
             (system_error->code().category() == std::generic_category() ||
              system_error->code().category() == std::system_category())) {
    number = system_error->code().value();
  }
  if (number == 0) {
    return "";
  }
  const std::string words = reason_words(std::strerror(number));
  return words == std::strerror(number) ? "" : words;
}

std::string in_seller_words(std::string_view text) {
  std::string input(text);
  std::string said;
  if (const std::size_t marker = find_folded(input, kFilesystemError);
      marker != std::string::npos) {
    // The system's error runs to the end of the text: its paths are in brackets at its end.
    said = input.substr(0, marker) +
           filesystem_error_words(std::string_view(input).substr(marker + kFilesystemError.size()));
    return paths_in_words(said);
  }
  return paths_in_words(reasons_in_words(std::move(input)));
}

}  // namespace vosketra::file_error_words
