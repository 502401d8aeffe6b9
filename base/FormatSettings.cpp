/*
 * Defines the default formats and English names for numbers, dates and times as one constant.
 */
#include "base/FormatSettings.h"

namespace vexo {

// Values are matched by position, so their order must follow the members of TFormatSettings. Day
// names start with Sunday, month names with January.
const TFormatSettings DefaultFormatSettings = {
    1,
    5,
    2,
    ',',
    '.',
    '-',
    ':',
    ',',
    "$",
    "d/m/y",
    "dd\" \"mmmm\" \"yyyy",
    "AM",
    "PM",
    "hh:nn",
    "hh:nn:ss",
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    50,
};

}  // namespace vexo
