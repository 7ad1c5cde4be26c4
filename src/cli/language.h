#pragma once

#include <QString>

#include <functional>

namespace picunite::cli {

enum class Language { English, Chinese };

// The language of messages for an environment, read as gettext reads it: the locale is the first
// set of LC_ALL, LC_MESSAGES and LANG; under the C or POSIX locale (or none) messages are English
// and LANGUAGE is ignored; otherwise LANGUAGE, a colon-separated list of preferences, is taken
// first, then the locale's own language. Chinese for the first "zh" preference, English for the
// first "en" one, and English when neither comes up.
Language languageFor(const std::function<QString(const char *)> &environment);

// Installs the catalogues that make every message of this run `language`: the command line's own
// texts (English in the source) and the picture-file layer's causes (Chinese in the source).
// Needs a QCoreApplication.
void installCatalogues(Language language);

} // namespace picunite::cli
