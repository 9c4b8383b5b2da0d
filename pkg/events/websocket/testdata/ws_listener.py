"""An event-stream listener for tests: connects to the URL given, says "OPEN", sends one text
message of its own (which the gateway ignores), then prints every message it receives as one
JSON-quoted line. A line "close" on standard input, or its end, closes the connection. When the
server ends the connection first, it prints "ENDED <close code>" (1006: no close frame came).
With a second argument "count" it prints nothing per message, only "COUNT <n>" at the end."""
import asyncio
import json
import sys

import websockets


async def main(url, quiet):
    try:
        ws = await websockets.connect(url, compression=None)
    except websockets.exceptions.InvalidStatusCode as e:
        print("STATUS %d" % e.status_code, flush=True)
        return
    print("OPEN", flush=True)
    await ws.send("text from the listener")
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    count = 0
    closing = False

    async def frames():
        nonlocal count
        try:
            async for msg in ws:
                count += 1
                if not quiet:
                    print(json.dumps(msg), flush=True)
        except websockets.exceptions.ConnectionClosed:
            pass
        if not closing:
            print("ENDED %d" % ws.close_code, flush=True)

    receiving = asyncio.ensure_future(frames())
    while True:
        line = await reader.readline()
        if not line or line.strip() == b"close":
            break
    closing = True
    await ws.close()
    receiving.cancel()
    if quiet:
        print("COUNT %d" % count, flush=True)
    print("CLOSED", flush=True)


asyncio.run(main(sys.argv[1], len(sys.argv) > 2 and sys.argv[2] == "count"))
