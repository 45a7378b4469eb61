#include "tevik/zip/writer.hpp"

#include <zip.h>

#include <cerrno>

namespace tevik::zip {

namespace {

[[noreturn]] void raise_write(zip_t* archive, const std::filesystem::path& path) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive); // leaves nothing behind
    throw Error("Cannot write " + path.string() + ": " + why);
}

} // namespace

void write_zip(const std::filesystem::path& archive, const std::vector<Member>& members) {
    // Missing files are found before anything is written: libzip reads them only on close.
    for (const Member& member : members)
        if (!std::filesystem::is_regular_file(member.file)) py::raise_os_error(ENOENT, member.file.string());
    int code = 0;
    // libzip writes to a temporary file in the same folder and renames it on close.
    zip_t* handle = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (handle == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error("Cannot write " + archive.string() + ": " + why);
    }
    for (const Member& member : members) {
        zip_source_t* source = zip_source_file(handle, member.file.c_str(), 0, -1); // -1: to the end
        if (source == nullptr) raise_write(handle, archive);
        if (zip_file_add(handle, member.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            raise_write(handle, archive);
        }
    }
    if (zip_close(handle) != 0) raise_write(handle, archive);
}

} // namespace tevik::zip
