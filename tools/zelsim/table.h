// What zelsim shows of each port, as tables: the live status view (fitted to the terminal's
// width) and the summary printed at exit. Each table is a list of columns; a column says how
// to turn a port's row into its cell. To show something new, add it to PortRow and a column
// to the tables that should show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelsim {

// One port as the tables see it.
struct PortRow {
    std::string name;       // "COM3:", or "Card1.P3" for a port without a COM device
    std::string line;       // "115200 8N1 rts", "off"
    std::string wire;       // "cable COM2", "loopback", "pts/9 open", "tcp:40211", "-"
    std::string terminal;   // "pts/5 open", "pts/5", "" when not bridged
    std::string modem;      // "DTR RTS CTS DSR DCD RI" with the lines that are off blanked
    std::string held;       // what holds the output now: "cts,xoff", ""
    uint64_t in = 0;        // characters the UART received
    uint64_t out = 0;       // characters the UART sent
    uint64_t overruns = 0;  // characters the UART's receive FIFO lost
    uint64_t parity = 0, framing = 0, breaks = 0;  // line errors the port reported
    uint64_t unread = 0;  // bytes that came while nobody had the terminal open
    // Receive ring overflows the port reported (each at least one byte; the port says only
    // that it happened).
    uint64_t rxOverflows = 0;
    // Every byte lost that can be counted: overruns, unread, bytes the terminal had no room for
    // on a line without hand-shaking, bytes the UART sent that its wire's program did not take.
    uint64_t lost = 0;
    // A served port: clients served, connections turned away while one had it (also those a
    // TCP wire turned away), COM-PORT-OPTION commands taken and, of them, refused by the port.
    uint64_t clients = 0, refused = 0, commands = 0, refusedCommands = 0;
    uint64_t Errors() const { return parity + framing + breaks + rxOverflows; }
};

struct Column {
    const char* header;
    size_t width;  // the cell's width; longer text is cut
    bool number;   // right-aligned
    // Columns are dropped, the highest first, until the rest fit the width; 0 always stays.
    int drop;
    std::string (*cell)(const PortRow&);
};

// A count in at most seven characters: 1234567, 12.35M, 123.5G.
std::string Count(uint64_t n);

// The header and one line per row, in the columns that fit `width` (0: every column).
std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<PortRow>& rows, size_t width);

// The live view's columns: at 80 characters port, line, wire, terminal, bytes in and out,
// bytes lost and errors; a wider terminal adds overruns and bytes nobody read (both also
// among the lost), what holds the output, the modem lines, and clients served and turned away.
const std::vector<Column>& ViewColumns();
// The exit summary's columns: every count, in full.
const std::vector<Column>& SummaryColumns();

}  // namespace zelsim
