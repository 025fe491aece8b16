#pragma once

#include <string>

// Where the programs keep the settings file.
//
// A portable copy keeps it beside its executable, named after it; an installed copy
// (a folder the operator may not write, such as /usr/bin or C:\Program Files) keeps it
// in the operator's configuration folder, as UserSettingsPath() names it.

// The settings file beside the executable and named after it: the file name's
// extension (after its last ".") becomes "ini", or ".ini" is appended when the
// file name has none. A "." in a folder name does not count.
std::string SettingsPathBeside(const std::string& executablePath);

// The settings file in the operator's configuration folder:
// $XDG_CONFIG_HOME/software-update/software-update.ini (~/.config when the variable is unset
// or not absolute) on POSIX systems, %APPDATA%\Software Update\software-update.ini on Windows.
// Empty when the system names no such folder (no home folder at all).
std::string UserSettingsPath();

// The same place as a reader is told it, with the variable unexpanded.
const char* UserSettingsPlace();

// The settings file that the program at executablePath reads: SettingsPathBeside when
// something of that name exists there or its folder is writable, otherwise UserSettingsPath
// (SettingsPathBeside again when that is empty). Only looks, changes nothing.
std::string FindSettingsPath(const std::string& executablePath);

// FindSettingsPath for a program that writes its settings: when that is the file in the
// configuration folder, the folder is made if it is missing. A folder that cannot be made
// is left to the write, whose error names the file.
std::string SettingsPath(const std::string& executablePath);

// The full path of the running executable; raises EError with the system's reason
// when it cannot be found.
std::string ExecutablePath();

// Whether the running program may make files in folder (an existing folder it can write).
bool FolderWritable(const std::string& folder);
