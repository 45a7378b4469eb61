/*
 * Opens a directory once and hands out its names one at a time, skipping "." and "..";
 * list_directory drives that reader to its end, copying each name, since the view next() returns
 * lasts only until the following call.
 */
#include "tevik/os/directory.hpp"

#include <cerrno>

#include "tevik/py/errors.hpp"

namespace tevik::os {

DirectoryReader::DirectoryReader(const std::string& path) : path_(path), handle_(::opendir(path.c_str())) {
    if (handle_ == nullptr) py::raise_os_error(errno, path_);
}

// closedir needs no null check: a failed open throws from the constructor, so no destructor runs
// for it.
DirectoryReader::~DirectoryReader() { ::closedir(handle_); }

std::optional<std::string_view> DirectoryReader::next() {
    for (;;) {
        // readdir leaves errno alone at the end: only a change tells a failure.
        errno = 0;
        const dirent* entry = ::readdir(handle_);
        if (entry == nullptr) {
            if (errno != 0) py::raise_os_error(errno, path_);
            return std::nullopt;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return name;
    }
}

std::vector<std::string> list_directory(const std::string& path) {
    DirectoryReader reader(path);
    std::vector<std::string> names;
    while (const auto name = reader.next()) names.emplace_back(*name);
    return names;
}

} // namespace tevik::os
