// Every status line the upgrade shows, word for word. Numbers are printed
// unsigned.
#pragma once

#include <cstdint>
#include <string>

namespace torvane::status {

inline const std::wstring kReady = L"Ready...";
inline const std::wstring kFinding = L"Finding MIDI device...";
inline const std::wstring kUpgrading = L"Device Firmware Upgrade...";
inline const std::wstring kNotFound = L"ERROR:: NO found MIDI Device!!!";
inline const std::wstring kNoDevices =
    L"Can not found any MIDI devices, please plug device and restart program";
inline const std::wstring kTooMany =
    L"Too many MIDI devices, please remove those who do not need device and restart program";
inline const std::wstring kSending = L"Sending data...";
inline const std::wstring kComplete = L"Complete!!!";
inline const std::wstring kError = L"ERROR!!!";
inline const std::wstring kLengthMismatch = L"ERROR:: firmware length no match";
inline const std::wstring kNoAnswer = L"ERROR:: no answer from MIDI Device!!!";
// A device found by the survey whose ports are gone, or do not answer,
// when its transfer opens them.
inline const std::wstring kNotProven = L"ERROR:: MIDI Device did not answer on its ports again";
inline const std::wstring kNoExecutablePath = L"ERROR:: cannot find the program file";

inline std::wstring FoundDevices(std::uint32_t in, std::uint32_t out) {
  return L"Found " + std::to_wstring(in) + L" MIDI In Devices and " + std::to_wstring(out) +
         L" MIDI Out Devices";
}
inline std::wstring OpenInError(std::uint32_t device) {
  return L"Open MIDI In " + std::to_wstring(device) + L" error";
}
inline std::wstring OpenOutError(std::uint32_t device) {
  return L"Open MIDI Out " + std::to_wstring(device) + L" error";
}
inline std::wstring CheckFile(const std::wstring& file_name) {
  return L"Please check file: " + file_name;
}
inline std::wstring LoadingBytes(std::uint32_t bytes) {
  return L"Loading firmware data " + std::to_wstring(bytes) + L" Bytes";
}

// Loading the image (worded by the worker), for failures beyond a bad
// container.
inline std::wstring CannotReadFile(const std::wstring& file_name) {
  return L"ERROR:: cannot read firmware file: " + file_name;
}
inline const std::wstring kNoMemory = L"ERROR:: not enough memory for firmware";
// Block numbers travel in three 7-bit fields: 2,097,151 blocks at most.
inline std::wstring FirmwareTooLarge(std::uint32_t blocks) {
  return L"ERROR:: firmware too large: " + std::to_wstring(blocks) + L" blocks, at most 2097151";
}

}  // namespace torvane::status
