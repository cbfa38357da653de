// The table driver every message table runs on: find the row of the
// message's opcode, validate the message against it, run its handler, and
// refuse from one place. The tables themselves (one row per message, with
// an `opcode` member) stay with their programs and read as the protocol.
//
// A conversation C supplies, for its row type R:
//
//   int unknown(uint8_t opcode)               the result for an opcode no row names
//   uint32_t validate(const R &row)           0, or the reason to refuse the message
//   uint32_t handle(const R &row, int *result) runs the handler: 0 with its result
//                                             in *result, or the reason to refuse
//   int refuse(const R &row, uint32_t reason) answers the refusal; its result
//
// No handler runs on a message that failed validation.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename R, size_t N> const R *vn_dispatch_find(const R (&table)[N], uint8_t opcode)
{
    for (const R &row : table)
        if (row.opcode == opcode)
            return &row;
    return nullptr;
}

template <typename R, size_t N, typename C> int vn_dispatch(const R (&table)[N], uint8_t opcode, C &conversation)
{
    const R *row = vn_dispatch_find(table, opcode);
    if (!row)
        return conversation.unknown(opcode);
    uint32_t reason = conversation.validate(*row);
    int result = 0;
    if (reason == 0)
        reason = conversation.handle(*row, &result);
    return reason ? conversation.refuse(*row, reason) : result;
}
