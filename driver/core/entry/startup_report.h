// The start-up report of a card slot: the CardInitRecord in the driver globals, copied into the volatile "State"
// key of the slot's card interface so that user-mode tools can show how far a card's start got and why it
// stopped.
#pragma once

#include "driver/core/context/driver_globals.h"

namespace corvelmk {

// The report texts (InitMsg), in the order of the start-up steps.
inline constexpr WCHAR kMsgMaxCards[] = u"Maximum number of Cards reached.";
inline constexpr WCHAR kMsgNotIdentified[] = u"Hardware not identified or not supported.";
inline constexpr WCHAR kMsgCreateCardInstance[] = u"CreateCardInstance FAILED.";
inline constexpr WCHAR kMsgInvalidResources[] = u"CreateNewCardInstance: Invalid PnP Resource Configuration.";
inline constexpr WCHAR kMsgInitOsIndependent[] = u"CreateNewCardInstance: InitOsIndependent FAILED.";
inline constexpr WCHAR kMsgStartCard[] = u"CreateNewCardInstance: StartCard FAILED.";
inline constexpr WCHAR kMsgInvalidFirmware[] = u"CreateNewCardInstance Warning: Invalid FPGA Version.";
inline constexpr WCHAR kMsgInitAudioApis[] = u"CreateNewCardInstance: InitAudioAPIs FAILED.";
inline constexpr WCHAR kMsgStartInterrupt[] = u"CreateNewCardInstance: StartInterrupt FAILED.";
inline constexpr WCHAR kMsgSaveDeviceName[] = u"CreateNewCardInstance: SaveDeviceName FAILED.";
inline constexpr WCHAR kMsgOk[] = u"CreateNewCardInstance: Ok.";
inline constexpr WCHAR kMsgNone[] = u"";

// The board name every card interface shows until identification knows better.
inline constexpr WCHAR kInterfaceDisplayName[] = u"Corvel MK";

// Opens (creating it volatile when needed) the "State" subkey of the card interface `interfaceLink`.
NTSTATUS OpenStateKey(PUNICODE_STRING interfaceLink, PHANDLE stateKey);
// Deletes the interface's "State" key; success when there is none.
NTSTATUS DeleteStateKey(PUNICODE_STRING interfaceLink);

// Writes the slot's record as "InitStage", "CardId", "InitMajor", "InitMinor" (REG_DWORD) and "InitMsg"
// (REG_SZ). A slot outside 0-7: STATUS_INVALID_PARAMETER.
NTSTATUS WriteStartupReport(LONG slot);

}  // namespace corvelmk
