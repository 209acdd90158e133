#pragma once

// The numeric values are the item indices of the window's combo boxes
// (Parity, StopBits) and the number of bits (DataBits).
enum Parity { ParityNone = 0, ParityOdd = 1, ParityEven = 2, ParityMark = 3, ParitySpace = 4 };
enum DataBits { DataBits5 = 5, DataBits6 = 6, DataBits7 = 7, DataBits8 = 8 };
enum StopBits { StopOne = 0, StopOneAndHalf = 1, StopTwo = 2 };
enum FlowControl { FlowNone = 0, FlowHardware = 1, FlowSoftware = 2 };
