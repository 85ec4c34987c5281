// What went wrong with a sound file, said in this program's words. libsndfile's own texts are written for its
// developers ("Internal error : SF_INFO struct incomplete." for a header with a sample rate of 0).
#pragma once

#include <string>

namespace cvboard {

// The reason for a libsndfile error code (sf_error) on opening or reading a file, without the file's name.
// `libraryText` (sf_strerror) is used only for system errors, whose text is the operating system's.
std::string SoundFileProblem(int code, const char* libraryText);

}  // namespace cvboard
