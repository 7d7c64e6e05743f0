// The one table of the register export families: every user register call,
// its RF_ forwarder, every structure-path call and its RF_ copy, the PLC
// calls and the undecorated helpers, with the decorated name the system knows
// each by ("_read_regbyte@12", "__PlcWriteRegByte@16": an underscore, the
// name, "@" and the bytes of the arguments). Plus the element widths that
// the typed calls are generated from.
//
// Callers: the register modules (Reg_usr, Reg_cpx, Reg_plc generate their
// typed calls and their RF_ names from the width lists), Reg_rf (the export
// list kRegExports), the PLC binding table, the export-list test.
// Never: spell a decorated name anywhere else.
#pragma once

#include "ExportName.h"

#include "ComInternal.h"

// X(lower, Camel, C type, bytes): the widths of the typed calls.
#define NX_REG_WIDTHS(X)      \
    X(byte, Byte, u8, 1)      \
    X(word, Word, u16, 2)     \
    X(dword, Dword, u32, 4)   \
    X(double, Double, double, 8)

// The widths of the bit calls.
#define NX_REG_BIT_WIDTHS(X) \
    X(byte, Byte, u8, 1)     \
    X(word, Word, u16, 2)    \
    X(dword, Dword, u32, 4)

// Decorated exports.
//  USER(name, bytes)          a user register call
//  RF(name, bytes, target)    an RF_ name of the user call target (the same function)
//  LOOKUP(name, bytes)        the RF_ lookup by name (user kind, area 0)
//  PLC(name, bytes)           a PLC call (its name starts with "_")
// Undecorated exports.
//  CPX(name, rfName)          a structure-path call and its RF_ copy
//  PLAIN(name)                an undecorated helper
#define NX_REG_EXPORTS(USER, RF, LOOKUP, PLC, CPX, PLAIN)            \
    USER(read_regbyte, 12)                                          \
    USER(read_regword, 12)                                          \
    USER(read_regdword, 12)                                         \
    USER(read_regdouble, 12)                                        \
    USER(write_regbyte, 12)                                         \
    USER(write_regword, 12)                                         \
    USER(write_regdword, 12)                                        \
    USER(write_regdouble, 16)                                       \
    USER(write_regdouble16, 12)                                     \
    USER(write_regbyte_bit, 16)                                     \
    USER(write_regword_bit, 16)                                     \
    USER(write_regdword_bit, 16)                                    \
    USER(test_reg_bit, 16)                                          \
    USER(drive_reg_bit, 16)                                         \
    USER(read_regstring, 20)                                        \
    USER(write_regstring, 20)                                       \
    USER(read_regbuffer, 16)                                        \
    USER(write_regbuffer, 16)                                       \
    USER(read_multireg, 12)                                         \
    USER(write_multireg, 12)                                        \
    USER(move_reg, 16)                                              \
    USER(move_multireg, 12)                                         \
    LOOKUP(RF_GetRegByName, 8)                                      \
    RF(RF_ReadRegString, 20, read_regstring)                        \
    RF(RF_ReadRegBuffer, 16, read_regbuffer)                        \
    RF(RF_ReadRegByte, 12, read_regbyte)                            \
    RF(RF_ReadRegWord, 12, read_regword)                            \
    RF(RF_ReadRegDword, 12, read_regdword)                          \
    RF(RF_ReadRegDouble, 12, read_regdouble)                        \
    RF(RF_WriteRegString, 20, write_regstring)                      \
    RF(RF_WriteRegBuffer, 16, write_regbuffer)                      \
    RF(RF_WriteRegByte, 12, write_regbyte)                          \
    RF(RF_WriteRegWord, 12, write_regword)                          \
    RF(RF_WriteRegDword, 12, write_regdword)                        \
    RF(RF_WriteRegDouble, 16, write_regdouble)                      \
    RF(RF_WriteRegByteBit, 16, write_regbyte_bit)                   \
    RF(RF_WriteRegWordBit, 16, write_regword_bit)                   \
    RF(RF_WriteRegDwordBit, 16, write_regdword_bit)                 \
    RF(RF_TestRegBit, 16, test_reg_bit)                             \
    RF(RF_DriveRegBit, 16, drive_reg_bit)                           \
    PLC(_PlcReadRegByte, 16)                                        \
    PLC(_PlcReadRegWord, 16)                                        \
    PLC(_PlcReadRegDword, 16)                                       \
    PLC(_PlcReadRegDouble, 16)                                      \
    PLC(_PlcWriteRegByte, 16)                                       \
    PLC(_PlcWriteRegWord, 16)                                       \
    PLC(_PlcWriteRegDword, 16)                                      \
    PLC(_PlcWriteRegDouble, 20)                                     \
    PLC(_PlcWriteRegByteBit, 20)                                    \
    PLC(_PlcWriteRegWordBit, 20)                                    \
    PLC(_PlcWriteRegDwordBit, 20)                                   \
    PLC(_PlcTestRegBit, 20)                                         \
    PLC(_PlcDriveRegBit, 20)                                        \
    CPX(read_cpxregstring, RF_ReadCpxRegString)                     \
    CPX(read_cpxregbuffer, RF_ReadCpxRegBuffer)                     \
    CPX(read_cpxregbyte, RF_ReadCpxRegByte)                         \
    CPX(read_cpxregword, RF_ReadCpxRegWord)                         \
    CPX(read_cpxregdword, RF_ReadCpxRegDword)                       \
    CPX(read_cpxregdouble, RF_ReadCpxRegDouble)                     \
    CPX(write_cpxregstring, RF_WriteCpxRegString)                   \
    CPX(write_cpxregbuffer, RF_WriteCpxRegBuffer)                   \
    CPX(write_cpxregbyte, RF_WriteCpxRegByte)                       \
    CPX(write_cpxregword, RF_WriteCpxRegWord)                       \
    CPX(write_cpxregdword, RF_WriteCpxRegDword)                     \
    CPX(write_cpxregdouble, RF_WriteCpxRegDouble)                   \
    CPX(write_cpxregbyte_bit, RF_WriteCpxRegByteBit)                \
    CPX(write_cpxregword_bit, RF_WriteCpxRegWordBit)                \
    CPX(write_cpxregdword_bit, RF_WriteCpxRegDwordBit)              \
    CPX(test_cpxreg_bit, RF_TestCpxRegBit)                          \
    CPX(drive_cpxreg_bit, RF_DriveCpxRegBit)                        \
    PLAIN(ConvToAbsoluteReg)

extern const ExportName kRegExports[];
extern const u32 kRegExportCount;

// The user call of the same name as a decorated name ("read_regbyte" ->
// "_read_regbyte@12"), or null when the name is not in the table.
const char* regDecoratedName(const char* name);

// The asynchronous register calls: requests and responses, each removing its
// own arguments (ASYNC(name, bytes), every argument 4 bytes on the stack).
#define NX_ASYNC_EXPORTS(ASYNC)   \
    ASYNC(ReadRegRequest, 16)      \
    ASYNC(ReadRegResponse, 16)     \
    ASYNC(WriteRegRequest, 20)     \
    ASYNC(WriteRegResponse, 8)     \
    ASYNC(ReadMultiRegRequest, 16) \
    ASYNC(ReadMultiRegResponse, 16) \
    ASYNC(WriteMultiRegRequest, 16) \
    ASYNC(WriteMultiRegResponse, 4)

// Their names (Reg_asyn.cpp); asyncDecoratedName as regDecoratedName.
extern const ExportName kAsyncExports[];
extern const u32 kAsyncExportCount;
const char* asyncDecoratedName(const char* name);

// Decorated exports of the error texts, the system-error ring, the user-
// interface paths and the scrambler (the list kErrExports, Errors.cpp).
//  CALL(name, bytes)           an exported call
//  ALIAS(name, bytes, target)  a second name of target: the same function
#define NX_ERR_EXPORTS(CALL, ALIAS)         \
    CALL(GetNxComErrorMsg, 4)               \
    CALL(GetNxComExitError, 4)              \
    CALL(WriteSysErr, 12)                   \
    ALIAS(RF_WriteSysErr, 12, WriteSysErr)  \
    CALL(ReadSysErr, 16)                    \
    CALL(UIInitPath, 8)                     \
    CALL(UIGetPath, 8)                      \
    CALL(CryptBuffer, 12)
extern const ExportName kErrExports[];
extern const u32 kErrExportCount;
// The rows of the error table: their number and the code of a row (0 past
// the end), for the table checks and nxerr.
u32 errorTableRows();
u32 errorTableCode(u32 row);

// The PLC binding table: the 67 names the PLC runtime binds by, in the
// table's order, each given by the function (or exported pointer) it binds
// to; the name's text comes from the list that already spells it.
//  REG(name)          a row of NX_REG_EXPORTS: that row's decorated name, or
//                     "_" and the name for an undecorated row
//  ERR(name)          a row of NX_ERR_EXPORTS: that row's decorated name
//  CALL(name, bytes)  a call of no other list: "_", the name, "@", the bytes
//  DATA(name)         an exported pointer variable, bound by its own name
//  PLAIN(name)        an undecorated call: "_" and the name
#define NX_PLC_BINDINGS(REG, ERR, CALL, DATA, PLAIN) \
    CALL(_PlcGetMaxRegs, 0)                         \
    CALL(_PlcWriteCheckSumVal, 24)                  \
    CALL(_PlcWriteCheckSumDouble, 28)               \
    CALL(_PlcSetCheckSumVal, 24)                    \
    CALL(_PlcResetCheckSumVal, 24)                  \
    CALL(_PlcWriteRetainVal, 24)                    \
    CALL(_PlcWriteRetainDouble, 28)                 \
    CALL(_PlcSetRetainVal, 24)                      \
    CALL(_PlcResetRetainVal, 24)                    \
    CALL(_GetBaseAddr, 8)                           \
    CALL(_PlcGetRegByName, 8)                       \
    CALL(get_reg_by_name, 8)                        \
    CALL(_PlcDeclareRfshList, 16)                   \
    REG(_PlcWriteRegByte)                           \
    REG(_PlcWriteRegWord)                           \
    REG(_PlcWriteRegDword)                          \
    REG(_PlcWriteRegByteBit)                        \
    REG(_PlcWriteRegWordBit)                        \
    REG(_PlcWriteRegDwordBit)                       \
    REG(_PlcReadRegByte)                            \
    REG(_PlcReadRegWord)                            \
    REG(_PlcReadRegDword)                           \
    REG(_PlcTestRegBit)                             \
    REG(_PlcDriveRegBit)                            \
    DATA(_PathRegsSlow)                             \
    DATA(_PathRegsFast)                             \
    DATA(_BaseRegsSlow)                             \
    DATA(_BaseRegsFast)                             \
    REG(read_regstring)                             \
    REG(read_regbyte)                               \
    REG(read_regword)                               \
    REG(read_regdword)                              \
    REG(read_regdouble)                             \
    REG(write_regstring)                            \
    REG(write_regbyte)                              \
    REG(write_regword)                              \
    REG(write_regdword)                             \
    REG(write_regdouble)                            \
    REG(write_regbyte_bit)                          \
    REG(write_regword_bit)                          \
    REG(write_regdword_bit)                         \
    REG(test_reg_bit)                               \
    REG(drive_reg_bit)                              \
    REG(ConvToAbsoluteReg)                          \
    REG(read_cpxregstring)                          \
    REG(read_cpxregbyte)                            \
    REG(read_cpxregword)                            \
    REG(read_cpxregdword)                           \
    REG(read_cpxregdouble)                          \
    REG(write_cpxregstring)                         \
    REG(write_cpxregbyte)                           \
    REG(write_cpxregword)                           \
    REG(write_cpxregdword)                          \
    REG(write_cpxregdouble)                         \
    REG(write_cpxregbyte_bit)                       \
    REG(write_cpxregword_bit)                       \
    REG(write_cpxregdword_bit)                      \
    REG(test_cpxreg_bit)                            \
    REG(drive_cpxreg_bit)                           \
    ERR(WriteSysErr)                                \
    PLAIN(InitCOM)                                  \
    PLAIN(InitExtCOM)                               \
    PLAIN(ResetCOM)                                 \
    PLAIN(CloseCOM)                                 \
    PLAIN(ReceiveChar)                              \
    PLAIN(NoSuspendReceiveChar)                     \
    PLAIN(TransmitChar)

// One row of the binding table: the name as the PLC runtime asks for it and
// the address it gets.
struct PlcBinding {
    const char* name;
    void* address;
};
// The table, built once on first use (Plc_rfsh_info.cpp).
const PlcBinding* plcBindingTable(u32* count);
