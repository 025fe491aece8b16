// artwork-export RESOURCES: writes the program's artwork as the files under
// RESOURCES (the tree's resources/ folder), creating folders as needed.

#include "form/ArtworkFiles.h"
#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <filesystem>
#include <iostream>
#include <system_error>

// Walks the list from ArtworkFiles, creates each entry's parent folder before writing its bytes,
// then prints the path. The first EError ends the loop with exit code 1 and leaves the files
// already written in place; a wrong argument count returns 2 before the disk is touched.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: artwork-export RESOURCES-FOLDER\n";
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        for (const TArtworkFile& file : ArtworkFiles()) {
            const std::filesystem::path path = root / file.Path;
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            // A folder that already exists is no error, so repeated runs pass.
            if (error)
                throw EError(path.parent_path().string() + ": " + error.message());
            WriteWholeFile(path.string(), file.Bytes);
            std::cout << path.string() << '\n';
        }
    } catch (const EError& error) {
        std::cerr << "artwork-export: " << error.Message() << '\n';
        return 1;
    }
    return 0;
}
