"""Just enough HTTP/2 (prior knowledge, literal header fields) for the attacks to
hold windows and streams exactly as they mean to: frames, HPACK integers and
literals, and a client connection that records what the service did and when.
"""

import select
import socket
import struct
import time

from .common import HOST, PORT

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def h2_frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id & 0x7FFFFFFF) + payload


def hpack_int(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = bytearray([limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # Literal without indexing, new name, no Huffman: any decoder takes it and
    # nothing is left in the peer's dynamic table.
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


class H2Stream:
    def __init__(self, stream_id, send_window):
        self.id = stream_id
        self.send_window = send_window
        self.received = 0
        self.due = 0  # bytes received and not yet credited back
        self.status = None
        self.headers_at = None
        self.ended_at = None
        self.reset_at = None
        self.reset_code = None
        self.sent = 0

    @property
    def closed_by_peer(self):
        return self.ended_at is not None or self.reset_at is not None


class H2Connection:
    """A client connection with prior knowledge that speaks just enough HTTP/2 to
    control flow precisely; it never decodes header blocks beyond a static :status."""

    def __init__(self, stream_window=None, timeout=10.0):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.opened_at = time.monotonic()
        self.buffer_ = bytearray()
        self.streams = {}
        self.next_id_ = 1
        self.send_window = 65535
        self.peer_initial_window_ = 65535
        self.peer_max_frame_ = 16384
        self.auto_credit_ = stream_window is None
        self.conn_due_ = 0
        self.goaway_at = None
        self.goaway_code = None
        self.closed_at = None
        self.close_kind = None
        settings = struct.pack(">HI", 2, 0)  # no pushes
        if stream_window is not None:
            settings += struct.pack(">HI", 4, stream_window)
        # The connection window never throttles; only stream windows do.
        self._send(H2_PREFACE + h2_frame(SETTINGS, 0, 0, settings) +
                   h2_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 30) - 65535)))

    @property
    def broken(self):
        return self.closed_at is not None

    def _lost(self, kind):
        if self.closed_at is None:
            self.closed_at = time.monotonic()
            self.close_kind = kind

    def _send(self, data):
        if self.broken:
            return False
        try:
            self.sock.sendall(data)
            return True
        except socket.timeout:
            self._lost("send stalled (peer stopped reading)")
        except OSError as error:
            self._lost(f"send failed: {error.__class__.__name__}")
        return False

    def request(self, method, path, headers=(), end_stream=True):
        stream_id = self.next_id_
        self.next_id_ += 2
        block = b"".join(hpack_literal(n, v) for n, v in (
            (b":method", method), (b":scheme", b"http"), (b":authority", b"127.0.0.1:47890"),
            (b":path", path), *headers))
        stream = H2Stream(stream_id, self.peer_initial_window_)
        self.streams[stream_id] = stream
        self._send(h2_frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0),
                            stream_id, block))
        return stream

    def send_data(self, stream, data, end_stream=False):
        """Sends as much of data as the windows allow now; returns the count."""
        sent = 0
        frames = []
        while sent < len(data) and not stream.closed_by_peer:
            size = min(len(data) - sent, self.send_window, stream.send_window,
                       self.peer_max_frame_)
            if size <= 0:
                break
            last = end_stream and sent + size == len(data)
            frames.append(h2_frame(DATA, END_STREAM if last else 0, stream.id,
                                   data[sent:sent + size]))
            self.send_window -= size
            stream.send_window -= size
            sent += size
        if frames and not self._send(b"".join(frames)):
            return 0
        stream.sent += sent
        return sent

    def credit(self, stream, amount):
        if amount > 0:
            self._send(h2_frame(WINDOW_UPDATE, 0, stream.id, struct.pack(">I", amount)))

    def pump(self, timeout=0.0):
        """Reads what has arrived (waiting up to timeout) and answers the frames."""
        if self.broken:
            return
        try:
            readable, _, _ = select.select([self.sock], [], [], timeout)
        except (OSError, ValueError):
            self._lost("socket error")
            return
        if not readable:
            return
        try:
            data = self.sock.recv(1 << 18)
        except socket.timeout:
            return
        except ConnectionResetError:
            self._lost("reset (RST)")
            return
        except OSError as error:
            self._lost(f"receive failed: {error.__class__.__name__}")
            return
        if not data:
            self._lost("closed (FIN)")
            return
        self.buffer_ += data
        self._parse()
        replies = []
        if self.conn_due_ >= 1 << 20:
            replies.append(h2_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", self.conn_due_)))
            self.conn_due_ = 0
        if self.auto_credit_:
            for stream in self.streams.values():
                if stream.due:
                    replies.append(h2_frame(WINDOW_UPDATE, 0, stream.id,
                                            struct.pack(">I", stream.due)))
                    stream.due = 0
        if replies:
            self._send(b"".join(replies))

    def _parse(self):
        view = self.buffer_
        offset = 0
        while len(view) - offset >= 9:
            length = int.from_bytes(view[offset:offset + 3], "big")
            if len(view) - offset < 9 + length:
                break
            kind, flags = view[offset + 3], view[offset + 4]
            stream_id = int.from_bytes(view[offset + 5:offset + 9], "big") & 0x7FFFFFFF
            payload = bytes(view[offset + 9:offset + 9 + length])
            offset += 9 + length
            self._on_frame(kind, flags, stream_id, payload)
        del self.buffer_[:offset]

    def _on_frame(self, kind, flags, stream_id, payload):
        now = time.monotonic()
        stream = self.streams.get(stream_id)
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload) - 5, 6):
                key, value = struct.unpack(">HI", payload[i:i + 6])
                if key == 4:
                    for s in self.streams.values():
                        s.send_window += value - self.peer_initial_window_
                    self.peer_initial_window_ = value
                elif key == 5:
                    self.peer_max_frame_ = value
            self._send(h2_frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self._send(h2_frame(PING, ACK, 0, payload))
        elif kind == WINDOW_UPDATE and len(payload) == 4:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream_id == 0:
                self.send_window += increment
            elif stream is not None:
                stream.send_window += increment
        elif kind == GOAWAY:
            self.goaway_at = now
            self.goaway_code = struct.unpack(">I", payload[4:8])[0] if len(payload) >= 8 else None
        elif kind == RST_STREAM and stream is not None:
            stream.reset_at = now
            stream.reset_code = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else None
        elif kind == HEADERS and stream is not None:
            block = payload
            if flags & PADDED:
                block = block[1:len(block) - block[0]]
            if flags & PRIORITY_FLAG:
                block = block[5:]
            if stream.headers_at is None:
                stream.headers_at = now
                stream.status = STATIC_STATUS.get(block[0] & 0x7F, "other") \
                    if block and block[0] & 0x80 else "other"
            if flags & END_STREAM:
                stream.ended_at = now
        elif kind == DATA:
            self.conn_due_ += len(payload)
            if stream is not None:
                body = len(payload) - (payload[0] + 1 if flags & PADDED and payload else 0)
                stream.received += body
                stream.due += len(payload)
                if flags & END_STREAM:
                    stream.ended_at = now

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
