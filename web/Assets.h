#pragma once

#include <string>

// The station page's files, built into the program: nothing is read from disk or fetched.
struct TAsset {
    std::string Text;
    const char* Type;
};

const TAsset& IndexAsset();   // "/": the page
const TAsset& ScriptAsset();  // "/app.js": everything the page does
const TAsset& StyleAsset();   // "/style.css"
const TAsset& LoginAsset();   // "/login": the token form
