#pragma once
// Reading the names in a directory.
//
//   os::DirectoryReader reader(path);           // OSError when it cannot be opened
//   while (const auto name = reader.next()) ... // "." and ".." never come
//
//   for (const auto& name : os::list_directory(path)) ...
#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevik::os {

// The names in one directory, in the order the system gives them, "." and ".." left out.
class DirectoryReader {
public:
    // OSError naming `path` (FileNotFoundError when it does not exist) when it cannot be opened.
    explicit DirectoryReader(const std::string& path);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // The next name, valid until the following call; none at the end. OSError when reading
    // fails (the names given before were real).
    std::optional<std::string_view> next();

private:
    std::string path_;
    DIR* handle_;
};

// Every name of DirectoryReader(path), in its order.
std::vector<std::string> list_directory(const std::string& path);

} // namespace tevik::os
