// CommandButton.h - one button of the simulated operator panel: its kind, the
// colour word and label the host draws, the panel it sits on, the PLC lamp
// address it shows and the PLC addresses a press writes, with the value range
// of a potentiometer. Also the host's mouse-button event.
//
// Who uses it: the engine builds one per operator-panel line the host hands
// over (load time), lists them for the host, writes their addresses when the
// host forwards a click or a mouse press (operator speed), and reads the lamp
// addresses every cycle. It owns no kit object.
// Never: write an address itself (the engine's memory manager does), keep a
// pointer into the PLC image.
#pragma once

#include "MemoryAddress.h"
#include "NxTypes.h"

#include <string>
#include <string_view>

namespace ZemoGph {

// Kinds of panel button, with the keyword of the panel line.
enum class CommandButtonType : i32 {
    LightButton = 0,             // "PS_LS"
    Light = 1,                   // "LS"
    Button = 2,                  // "PS"
    Selector = 3,                // "SEL"
    ThreePosLightSelector = 4,   // "SEL_3P_LS"
    KeySelector = 5,             // "KEYSEL"
    Emergency = 6,               // "PS_EM"
    AxisSelector = 7,            // "PS_AX"
    LedButton = 8,               // "PS_LED"
    Potentiometer = 9,           // "POT"
};

// The panel-line keyword of a kind ("" for a value outside the table).
std::string_view commandButtonKeyword(CommandButtonType type);

// Press state of one mouse button, as the host reports it.
enum class MouseButtonState : u8 { Released = 0, Pressed = 1 };

// The host's mouse-button event: the press state of both buttons.
struct MouseButtonEventArgs {
    MouseButtonState LeftButton = MouseButtonState::Released;
    MouseButtonState RightButton = MouseButtonState::Released;
};

class CommandButton {
public:
    CommandButton();

    CommandButtonType Type = CommandButtonType::Button;
    std::string Color;     // "WHITE", "GREEN", "BLACK", "BLUE" or empty
    std::string Function;  // the label
    i32 Panel = 0;
    i32 AxisSelector = 0;  // the number an axis selector writes
    ZemoMem::MemoryAddress rAddress;       // lamp (read)
    ZemoMem::MemoryAddress wAddressLeft;   // written by a press, a toggle or a setting
    ZemoMem::MemoryAddress wAddressRight;  // written by a right press (three-position selector)
    i32 wMinVal = 0;
    i32 wMaxVal = 1;

    // The kind named by a panel-line keyword; any other text gives Button.
    void SetType(std::string_view keyword);

    // Reads the options after an address text "address[/option[/divider]]"
    // and leaves only the address in `text` (a text without "/" is left as
    // it is):
    //   option with "V"            the button becomes an axis selector writing
    //                              the integer after the first "V"
    //   else option "min..max"     (".." not at its start, writes only) the
    //                              range of a potentiometer
    //   divider                    (writes only) the divider of the left
    //                              write address
    // A number that does not read throws CfgError (Format or Overflow) naming
    // the key ("PLC_W" for writes, "PLC_R" for reads) and the text.
    void CheckAdditionalOptions(std::string& text, bool is_write);

    // The setting of a potentiometer at `percent`: (wMaxVal - wMinVal) *
    // percent / 100, wMinVal not added. The difference and the product are
    // each taken modulo 2^32 as signed 32-bit values (two's complement), then
    // divided by 100 rounding toward zero: exactly what 32-bit integer
    // arithmetic that wraps gives, without relying on signed overflow.
    i32 PotentiometerValue(i32 percent) const;
};

}  // namespace ZemoGph
