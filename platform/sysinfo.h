// Locale, time and machine facts, plus the administrator check and the random source.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orb::platform {

// Windows locale id for a POSIX locale name such as "es_MX.UTF-8" ("es" alone gives the neutral
// id; unknown or "C"/"POSIX" gives 1033).
int LocaleIdFromName(const std::string& posix_locale);
// The built-in table behind LocaleIdFromName: language ("es", lower case) and territory ("MX",
// upper case, empty for the language alone). A known language with an unknown territory gives
// its neutral id; 0 when the language is unknown.
int LocaleIdFor(std::string_view language, std::string_view territory);
// LC_ALL, else LC_MESSAGES, else LANG, mapped by LocaleIdFromName.
int UserLocaleId();
// LANG of $ORB_SYSROOT/etc/default/locale (else of $ORB_SYSROOT/etc/locale.conf), mapped by
// LocaleIdFromName (1033 when unreadable).
int SystemLocaleId();
// First entry of LANGUAGE, else the language part of the user locale ("en" from en_US.UTF-8),
// written with "-" ("pt-BR" from "pt_BR"); empty for the C/POSIX locale and when nothing is set.
std::string PreferredUiLanguage();
// Minutes: -(standard-time UTC offset of the local zone) / 60.
int TimeZoneBiasMinutes();

struct KernelVersion {
    int major = 0, minor = 0, patch = 0;
};
KernelVersion GetKernelVersion();
// The leading numbers of a kernel release text: "6.1.0-18-amd64" gives 6, 1, 0; missing ones are 0.
KernelVersion ParseKernelRelease(const std::string& release);
// True on a 64-bit machine (uname -m x86_64 or aarch64, or another 64-bit architecture).
bool Is64BitMachine();

// The process runs with administrator rights: effective user id 0.
bool IsElevated();
// Fills the buffer from getrandom(2); false when the source is unavailable.
bool RandomBytes(void* buffer, std::size_t size);

// Kernel id of the calling thread (gettid).
int CurrentThreadId();

}  // namespace orb::platform
