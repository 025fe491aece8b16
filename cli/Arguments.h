#pragma once

#include "platform/Error.h"
#include "updatefile/VersionText.h"

#include <CLI/CLI.hpp>

#include <string>

// Refuses a bad value while parsing, so it is reported with the usage like any other
// argument error.
template <class TParse>
CLI::Validator Checked(TParse parse)
{
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
                return {};
            } catch (const EError& e) {
                return e.Message();
            }
        },
        "");
}
