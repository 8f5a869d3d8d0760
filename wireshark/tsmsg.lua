-- Wireshark / tshark dissector for testserver's message records: the
-- fixed-size, packed, little-endian records that msgpeer and the message
-- library exchange over TCP (authentication request and response, SQL
-- request and response).
--
-- Use:   tshark -X lua_script:tsmsg.lua -r capture.pcap
-- or copy this file into Wireshark's personal Lua plugins folder
-- (Help > About Wireshark > Folders). It takes TCP port 5151, msgpeer's
-- default; on any other port use Decode As (tshark: -d tcp.port==N,tsmsg).
--
-- Every record begins with a 16-bit msg_type, and the type alone fixes its
-- size; there is no other framing. A record cut over several segments is
-- reassembled by TCP and dissected once, in the frame that completes it.
-- After a msg_type that names no record the rest of that direction of the
-- connection cannot be framed: it is reported once and left alone.
--
-- A long answer is a run of SQL responses: sql_type 125 ("more follows") on
-- every record but the last, 123 (rows) or 124 (error) on the last. Each
-- record is shown as it is, and the last one of a run also carries the
-- answer reassembled (tsmsg.answer: the texts of a rows run joined, each to
-- its rtn_len; of an error run the error alone, the client dropping what
-- came before), with tsmsg.answer_records and tsmsg.answer_length. A
-- one-record answer has no tsmsg.answer: its rtn_data is the answer.

local tsmsg = Proto("tsmsg", "Testserver Message Protocol")

local AUTH_REQ, AUTH_RES, SQL_REQ, SQL_RES = 1, 2, 3, 4

local type_names = {
    [AUTH_REQ] = "auth request",
    [AUTH_RES] = "auth response",
    [SQL_REQ] = "sql request",
    [SQL_RES] = "sql response",
}

-- The sql_type of an SQL response: rows, or an error (whose text still
-- begins "error: "). A row may read "error: ..." too; only this tells them
-- apart. 125 marks a record of a long answer with more to follow, and in a
-- request asks for a long answer.
local SQL_RES_ROWS, SQL_RES_ERROR, SQL_RES_MORE = 123, 124, 125
local SQL_REQ_LONG_ANSWER = 125
local SQL_TEXT_MAX = 1024
local answer_kinds = { [SQL_RES_ROWS] = "rows", [SQL_RES_ERROR] = "error",
                       [SQL_RES_MORE] = "more follows" }
local request_kinds = { [SQL_REQ_LONG_ANSWER] = "long answer" }

-- Record size in bytes, by msg_type.
local record_size = {
    [AUTH_REQ] = 164,
    [AUTH_RES] = 261,
    [SQL_REQ] = 1033,
    [SQL_RES] = 1033,
}

local f = {
    msg_type = ProtoField.uint16("tsmsg.msg_type", "msg_type", base.DEC, type_names),
    db_user = ProtoField.string("tsmsg.db_user", "db_user"),
    password = ProtoField.string("tsmsg.password", "password"),
    program_name = ProtoField.string("tsmsg.program_name", "program_name"),
    db_name = ProtoField.string("tsmsg.db_name", "db_name"),
    -- One name for both widths: 16 bits in an auth response, 32 in the SQL
    -- records. The item covers the bytes it was read from.
    rtn_len = ProtoField.int32("tsmsg.rtn_len", "rtn_len", base.DEC),
    rtn_data = ProtoField.string("tsmsg.rtn_data", "rtn_data"),
    sql_type = ProtoField.uint16("tsmsg.sql_type", "sql_type", base.DEC),
    answer = ProtoField.string("tsmsg.answer", "answer"),
    answer_records = ProtoField.uint32("tsmsg.answer_records", "answer_records", base.DEC),
    answer_length = ProtoField.uint32("tsmsg.answer_length", "answer_length", base.DEC),
}
tsmsg.fields = { f.msg_type, f.db_user, f.password, f.program_name, f.db_name,
                 f.rtn_len, f.rtn_data, f.sql_type, f.answer, f.answer_records,
                 f.answer_length }

local ef = {
    unknown_type = ProtoExpert.new("tsmsg.unknown_type", "unknown msg_type",
                                   expert.group.MALFORMED, expert.severity.ERROR),
    rtn_len = ProtoExpert.new("tsmsg.rtn_len_mismatch", "rtn_len differs from the text's length",
                              expert.group.PROTOCOL, expert.severity.WARN),
    -- A peer may fill a text field to its last byte: that is odd, not
    -- malformed.
    not_terminated = ProtoExpert.new("tsmsg.not_terminated", "text field not terminated",
                                     expert.group.PROTOCOL, expert.severity.WARN),
    -- What a client would refuse: a record of more to follow without text
    -- or with more than the field holds, and a run that something other
    -- than its last record ends.
    bad_piece = ProtoExpert.new("tsmsg.bad_piece", "more follows without a text of 1 to 1024 bytes",
                                expert.group.MALFORMED, expert.severity.ERROR),
    run_broken = ProtoExpert.new("tsmsg.run_broken", "long answer broken off",
                                 expert.group.MALFORMED, expert.severity.ERROR),
}
tsmsg.experts = { ef.unknown_type, ef.rtn_len, ef.not_terminated, ef.bad_piece, ef.run_broken }

local tcp_stream = Field.new("tcp.stream")

-- Directions of a connection whose framing was lost at an unknown msg_type:
-- key -> number of the frame where that happened. Frames of that direction
-- after it are not dissected; the frame itself is dissected the same way
-- on every pass, so the table holds across Wireshark's revisits.
local stopped = {}

-- The open run of each direction: key -> { parts, records, length }. A run
-- grows only the first time each of its records is dissected; what that
-- found is kept by record (seen: record key -> the answer of a last record,
-- or false), so that a revisit shows the same and changes nothing.
local runs = {}
local seen = {}

function tsmsg.init()
    stopped = {}
    runs = {}
    seen = {}
end

local function direction_key(pinfo)
    local streams = { tcp_stream() }
    local stream = streams[#streams]
    return tostring(stream and stream.value or "?") .. " " .. tostring(pinfo.src) .. ":" ..
               tostring(pinfo.src_port) .. " " .. tostring(pinfo.dst) .. ":" ..
               tostring(pinfo.dst_port)
end

-- The Info column lists every record of the frame, even when TCP hands
-- them over in several calls (a reassembled record, then what follows it).
local function add_info(pinfo, text)
    if pinfo.private.tsmsg_info == nil then
        pinfo.private.tsmsg_info = "1"
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append("; " .. text)
    end
end

-- The length of the well-formed UTF-8 sequence at s[i..] (shortest form, no
-- surrogate, at most U+10FFFF) and its code point, or nil.
local function decode_utf8(s, i)
    local c = s:byte(i)
    local len, min, cp
    if c >= 0xC2 and c <= 0xDF then
        len, min, cp = 2, 0x80, c - 0xC0
    elseif c >= 0xE0 and c <= 0xEF then
        len, min, cp = 3, 0x800, c - 0xE0
    elseif c >= 0xF0 and c <= 0xF4 then
        len, min, cp = 4, 0x10000, c - 0xF0
    else
        return nil
    end
    if i + len - 1 > #s then
        return nil
    end
    for k = 1, len - 1 do
        local b = s:byte(i + k)
        if b < 0x80 or b > 0xBF then
            return nil
        end
        cp = cp * 64 + (b - 0x80)
    end
    if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then
        return nil
    end
    return len, cp
end

-- The bytes of s as valid UTF-8: each byte that begins no well-formed
-- sequence becomes U+FFFD. (TvbRange:string() of Wireshark 4.0 cuts the
-- converted text to the byte count of its range, halving a character.)
local REPLACEMENT = "\239\191\189"
local function valid_utf8(s)
    if not s:find("[\128-\255]") then
        return s
    end
    local out = {}
    local i, n = 1, #s
    while i <= n do
        local len = s:byte(i) < 0x80 and 1 or decode_utf8(s, i)
        if len then
            out[#out + 1] = s:sub(i, i + len - 1)
            i = i + len
        else
            out[#out + 1] = REPLACEMENT
            i = i + 1
        end
    end
    return table.concat(out)
end

-- Unicode's format characters (general category Cf), as ranges of first and
-- last: the same table as platform/format_chars.h, which the dissector's
-- test compares with this one.
local FORMAT_CHARS = {
    { 0x00AD, 0x00AD },
    { 0x0600, 0x0605 },
    { 0x061C, 0x061C },
    { 0x06DD, 0x06DD },
    { 0x070F, 0x070F },
    { 0x0890, 0x0891 },
    { 0x08E2, 0x08E2 },
    { 0x180E, 0x180E },
    { 0x200B, 0x200F },
    { 0x202A, 0x202E },
    { 0x2060, 0x2064 },
    { 0x2066, 0x206F },
    { 0xFEFF, 0xFEFF },
    { 0xFFF9, 0xFFFB },
    { 0x110BD, 0x110BD },
    { 0x110CD, 0x110CD },
    { 0x13430, 0x1343F },
    { 0x1BCA0, 0x1BCA3 },
    { 0x1D173, 0x1D17A },
    { 0xE0001, 0xE0001 },
    { 0xE0020, 0xE007F },
}

local function is_format_char(cp)
    local lo, hi = 1, #FORMAT_CHARS
    while lo <= hi do
        local mid = math.floor((lo + hi) / 2)
        local r = FORMAT_CHARS[mid]
        if cp < r[1] then
            hi = mid - 1
        elseif cp > r[2] then
            lo = mid + 1
        else
            return true
        end
    end
    return false
end

-- The bytes of s as the console shows a peer's text: backslash, tab, line
-- feed and carriage return as \\ \t \n \r; the other C0 controls, DEL, the
-- C1 controls, bytes that begin no well-formed UTF-8, the line and
-- paragraph separators and the format characters as \xhh, byte by byte;
-- the rest of the text as it is. No line, tab or terminal control of a
-- peer's reaches tshark's output or Wireshark's columns.
local SHORT_ESCAPES = { [0x5C] = "\\\\", [0x09] = "\\t", [0x0A] = "\\n", [0x0D] = "\\r" }
local function render(s)
    if not s:find("[\0-\31\\\127-\255]") then
        return s
    end
    local out = {}
    local i, n = 1, #s
    while i <= n do
        local c = s:byte(i)
        if c >= 0x80 then
            local len, cp = decode_utf8(s, i)
            if len and cp >= 0xA0 and cp ~= 0x2028 and cp ~= 0x2029 and not is_format_char(cp) then
                out[#out + 1] = s:sub(i, i + len - 1)
                i = i + len
            else
                out[#out + 1] = string.format("\\x%02x", c)
                i = i + 1
            end
        else
            if SHORT_ESCAPES[c] then
                out[#out + 1] = SHORT_ESCAPES[c]
            elseif c < 0x20 or c == 0x7F then
                out[#out + 1] = string.format("\\x%02x", c)
            else
                out[#out + 1] = string.char(c)
            end
            i = i + 1
        end
    end
    return table.concat(out)
end

-- Adds a text field of the given width at offset: the text runs up to the
-- first zero byte, or to the field's last byte when there is none, and is
-- never read past the field. The field's value is the text itself, for
-- filters; its display is the text rendered. Returns the text rendered and
-- its length in bytes on the wire.
local function add_text(tree, tvb, offset, width, field, name)
    local raw = tvb:raw(offset, width)
    local zero = raw:find("\0", 1, true)
    local len = zero and zero - 1 or width
    local text = render(raw:sub(1, len))
    local item = tree:add(field, tvb(offset, width), valid_utf8(raw:sub(1, len)),
                          name .. ": " .. text)
    if not zero then
        item:add_proto_expert_info(ef.not_terminated, name ..
                                       " not terminated: no zero byte in its " .. width .. " bytes")
    end
    return text, len
end

-- Adds rtn_len (width 2 or 4) and the text behind it, and warns when the
-- length differs from the text's.
local function add_rtn_len_and_data(tree, tvb, offset, len_width, data_width)
    local range = tvb(offset, len_width)
    local rtn_len = range:le_int()
    local item = tree:add_le(f.rtn_len, range)
    local text, text_len = add_text(tree, tvb, offset + len_width, data_width, f.rtn_data,
                                    "rtn_data")
    if rtn_len ~= text_len then
        item:add_proto_expert_info(ef.rtn_len, "rtn_len " .. rtn_len ..
                                       " differs from the length of rtn_data's text, " .. text_len)
    end
    return text
end

-- A record's key: its direction, its frame and its place among the records
-- of that frame, which are dissected in the same order on every pass.
local function record_key(pinfo, key)
    local n = tonumber(pinfo.private.tsmsg_records or "0") + 1
    pinfo.private.tsmsg_records = tostring(n)
    return key .. "#" .. pinfo.number .. "#" .. n
end

-- Takes one record of a direction into that direction's run. Returns what
-- the record means for the run: nil (no run: a record on its own), or a
-- table { answer = text, records = n, length = bytes, discarded = n } for
-- the last record of a run, or { broken = why } or { bad = why }.
local function follow_run(key, msg_type, sql_type, rtn_len, text)
    local run = runs[key]
    if msg_type ~= SQL_RES then
        if run == nil then
            return nil
        end
        runs[key] = nil
        return { broken = "a long answer of " .. run.records .. " records ended by a " ..
                     type_names[msg_type] }
    end
    if sql_type == SQL_RES_MORE then
        if rtn_len < 1 or rtn_len > SQL_TEXT_MAX then
            runs[key] = nil
            return { bad = "more follows with rtn_len " .. rtn_len .. ": a piece holds 1 to " ..
                         SQL_TEXT_MAX .. " bytes" }
        end
        run = run or { parts = {}, records = 0, length = 0 }
        run.parts[#run.parts + 1] = text:sub(1, rtn_len)
        run.records = run.records + 1
        run.length = run.length + rtn_len
        runs[key] = run
        return nil
    end
    if run == nil then
        return nil
    end
    runs[key] = nil
    if rtn_len < 0 or rtn_len > SQL_TEXT_MAX then
        return { broken = "a long answer ended by a record with rtn_len " .. rtn_len }
    end
    local last = text:sub(1, rtn_len)
    if sql_type == SQL_RES_ERROR then
        return { answer = last, records = run.records + 1, length = rtn_len,
                 discarded = run.records }
    end
    if sql_type ~= SQL_RES_ROWS then
        return { broken = "a long answer ended by sql_type " .. sql_type }
    end
    run.parts[#run.parts + 1] = last
    return { answer = table.concat(run.parts), records = run.records + 1,
             length = run.length + rtn_len }
end

-- Shows what follow_run found on the record's tree, and returns the Info
-- text that it adds.
local function show_run(rec, tvb, offset, size, found)
    if not found then
        return ""
    end
    if found.bad or found.broken then
        rec:add_proto_expert_info(found.bad and ef.bad_piece or ef.run_broken,
                                  found.bad or found.broken)
        return " [" .. (found.bad or found.broken) .. "]"
    end
    -- The label shows the answer's start; the field holds all of it.
    local shown = render(found.answer:sub(1, 200)) .. (#found.answer > 200 and "..." or "")
    local what = "answer of " .. found.records .. " records, " .. found.length .. " bytes" ..
                     (found.discarded and ("; " .. found.discarded ..
                                              " before the error dropped") or "")
    rec:add(f.answer, tvb(offset, size), valid_utf8(found.answer),
            "answer (" .. what .. "): " .. shown):set_generated()
    rec:add(f.answer_records, tvb(offset, size), found.records):set_generated()
    rec:add(f.answer_length, tvb(offset, size), found.length):set_generated()
    return " [" .. what .. "]"
end

-- Dissects the whole record of type msg_type at offset.
local function dissect_record(tvb, pinfo, tree, offset, msg_type)
    local size = record_size[msg_type]
    local name = type_names[msg_type]
    local rec = tree:add(tsmsg, tvb(offset, size))
    rec:append_text(", " .. name)
    rec:add_le(f.msg_type, tvb(offset, 2))

    -- Every record of a direction counts for its run, which any record
    -- other than an SQL response breaks off.
    local rkey = record_key(pinfo, direction_key(pinfo))
    local found = seen[rkey]
    if found == nil then
        local sql_type, rtn_len, text = nil, 0, ""
        if msg_type == SQL_RES then
            rtn_len = tvb(offset + 2, 4):le_int()
            text = tvb:raw(offset + 6, 1025)
            sql_type = tvb(offset + 1031, 2):le_uint()
        end
        found = follow_run(direction_key(pinfo), msg_type, sql_type, rtn_len, text) or false
        seen[rkey] = found
    end

    if msg_type == AUTH_REQ then
        local user = add_text(rec, tvb, offset + 2, 33, f.db_user, "db_user")
        add_text(rec, tvb, offset + 35, 33, f.password, "password")
        add_text(rec, tvb, offset + 68, 63, f.program_name, "program_name")
        local db = add_text(rec, tvb, offset + 131, 33, f.db_name, "db_name")
        add_info(pinfo, name .. ': user "' .. user .. '", database "' .. db .. '"' ..
                     show_run(rec, tvb, offset, size, found))
    else
        -- auth response: 16-bit rtn_len, text at 4; SQL records: 32-bit
        -- rtn_len, text at 6, sql_type behind it.
        local len_width, data_width = 2, 257
        if msg_type ~= AUTH_RES then
            len_width, data_width = 4, 1025
        end
        local text = add_rtn_len_and_data(rec, tvb, offset + 2, len_width, data_width)
        if msg_type ~= AUTH_RES then
            local field = tvb(offset + 2 + len_width + data_width, 2)
            local item = rec:add_le(f.sql_type, field)
            local kinds = msg_type == SQL_RES and answer_kinds or request_kinds
            local kind = kinds[field:le_uint()]
            if kind then
                item:append_text(" (" .. kind .. ")")
                if kind ~= "rows" then
                    name = name .. " (" .. kind .. ")"
                end
            end
        end
        add_info(pinfo, name .. ": " .. text .. show_run(rec, tvb, offset, size, found))
    end
end

-- The record at offset goes on in later segments: TCP is asked for more
-- bytes. When TCP will not reassemble (its preference is off), the piece
-- is only marked; the segments that follow cannot be framed then.
local function need_more(tvb, pinfo, tree, offset, more, left, size)
    if pinfo.can_desegment > 0 then
        pinfo.desegment_offset = offset
        pinfo.desegment_len = more
    else
        local item = tree:add(tsmsg, tvb(offset, left))
        local what = "the first " .. left .. " bytes of a record" ..
                         (size and (" of " .. size) or "")
        item:append_text(", " .. what .. " (TCP reassembly is off)")
        add_info(pinfo, what)
    end
    return tvb:len()
end

function tsmsg.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    pinfo.cols.protocol = "TSMSG"

    local key = direction_key(pinfo)
    local stop = stopped[key]
    if stop ~= nil and pinfo.number > stop then
        local item = tree:add(tsmsg, tvb())
        item:append_text(", not dissected after the unknown msg_type in frame " .. stop)
        add_info(pinfo, "not dissected after the unknown msg_type in frame " .. stop)
        return length
    end

    local offset = 0
    while offset < length do
        local left = length - offset
        if left < 2 then
            return need_more(tvb, pinfo, tree, offset, DESEGMENT_ONE_MORE_SEGMENT, left)
        end
        local msg_type = tvb(offset, 2):le_uint()
        local size = record_size[msg_type]
        if size == nil then
            local item = tree:add(tsmsg, tvb(offset, left))
            item:append_text(", unknown msg_type " .. msg_type)
            item:add_le(f.msg_type, tvb(offset, 2))
            item:add_proto_expert_info(ef.unknown_type, "unknown msg_type " .. msg_type ..
                                           ": the rest of this direction is not dissected")
            add_info(pinfo, "unknown msg_type " .. msg_type)
            if stop == nil or pinfo.number < stop then
                stopped[key] = pinfo.number
            end
            return length
        end
        if left < size then
            return need_more(tvb, pinfo, tree, offset, size - left, left, size)
        end
        dissect_record(tvb, pinfo, tree, offset, msg_type)
        offset = offset + size
    end
    return offset
end

DissectorTable.get("tcp.port"):add(5151, tsmsg)
