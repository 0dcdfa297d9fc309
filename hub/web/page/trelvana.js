"use strict";

(function () {
  const MAX_ENTRIES = 2000;
  const FIRST_DELAY_MS = 1000;
  const MAX_DELAY_MS = 30000;
  const PLACEHOLDER = "\uFFFD";
  // A chunk that opens with this is the hub's answer to a history request.
  const HISTORY_MARKER = "00000000000000@";

  const log = document.getElementById("log");
  const state = document.getElementById("state");
  const reconnectButton = document.getElementById("reconnect");
  const form = document.getElementById("compose");
  const line = document.getElementById("line");
  const sendButton = document.getElementById("send");
  const historyButton = document.getElementById("history");
  const hint = document.getElementById("hint");

  const url = (location.protocol === "https:" ? "wss:" : "ws:") + "//" + location.host + "/ws";
  const encoder = new TextEncoder();
  // ignoreBOM keeps a U+FEFF that opens a run: it is a character the room sent.
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

  let socket = null;
  let failures = 0; // consecutive attempts that closed without opening
  let retryTimer = 0;

  // Byte length of the character starting at bytes[i] when it is shown as
  // itself, or 0 when it is not text: then bytes[i] alone becomes a
  // placeholder, and any continuation bytes after it, never valid on their
  // own, become one placeholder each in turn.
  function shownLength(bytes, i) {
    const lead = bytes[i];
    if (lead < 0x80) {
      // CR LF is a line break, as between the window's lines; a lone CR or
      // LF is a byte like any other control.
      if (lead === 0x0d && bytes[i + 1] === 0x0a) return 2;
      return (lead >= 0x20 && lead !== 0x7f) || lead === 0x09 ? 1 : 0;
    }
    let length;
    let codePoint;
    // The second byte's range rules out overlongs, surrogates and code
    // points past U+10FFFF.
    let low = 0x80;
    let high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      codePoint = lead & 0x0f;
      if (lead === 0xe0) low = 0xa0;
      else if (lead === 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      codePoint = lead & 0x07;
      if (lead === 0xf0) low = 0x90;
      else if (lead === 0xf4) high = 0x8f;
    } else {
      return 0;
    }
    if (i + length > bytes.length || bytes[i + 1] < low || bytes[i + 1] > high) return 0;
    for (let k = 1; k < length; k++) {
      const b = bytes[i + k];
      if ((b & 0xc0) !== 0x80) return 0;
      codePoint = (codePoint << 6) | (b & 0x3f);
    }
    // C1 controls, the line and paragraph separators and the two
    // noncharacters the window also shows byte by byte.
    const asBytes = codePoint <= 0x9f || codePoint === 0x2028 || codePoint === 0x2029 || codePoint === 0xfdd0
      || codePoint === 0xfdd1;
    return asBytes ? 0 : length;
  }

  function hex(byte) {
    return byte.toString(16).toUpperCase().padStart(2, "0");
  }

  // Fills entry with the bytes as text nodes and placeholder spans; received
  // bytes only ever reach the DOM as text, never as markup.
  function render(bytes, entry) {
    let start = 0;
    const flush = (end) => {
      if (end > start) {
        const text = decoder.decode(bytes.subarray(start, end)).replace(/\r\n/g, "\n");
        entry.appendChild(document.createTextNode(text));
      }
    };
    for (let i = 0; i < bytes.length; ) {
      const length = shownLength(bytes, i);
      if (length > 0) {
        i += length;
        continue;
      }
      flush(i);
      const span = document.createElement("span");
      span.className = "nontext";
      span.dataset.byte = hex(bytes[i]);
      span.title = "byte 0x" + span.dataset.byte;
      span.textContent = PLACEHOLDER;
      entry.appendChild(span);
      start = ++i;
    }
    flush(bytes.length);
  }

  function startsWith(bytes, prefix) {
    if (bytes.length < prefix.length) return false;
    for (let i = 0; i < prefix.length; i++) {
      if (bytes[i] !== prefix.charCodeAt(i)) return false;
    }
    return true;
  }

  function atBottom() {
    return log.scrollHeight - log.scrollTop - log.clientHeight < 8;
  }

  function show(data) {
    // A text frame is valid UTF-8, so re-encoding its string gives back the
    // bytes the room relayed; both frame kinds then take the same path.
    const bytes = typeof data === "string" ? encoder.encode(data) : new Uint8Array(data);
    const stick = atBottom();
    const entry = document.createElement("div");
    entry.className = startsWith(bytes, HISTORY_MARKER) ? "entry history" : "entry";
    render(bytes, entry);
    log.appendChild(entry);
    while (log.childElementCount > MAX_ENTRIES) log.firstElementChild.remove();
    if (stick) log.scrollTop = log.scrollHeight;
  }

  function setState(name, text) {
    const open = name === "open";
    state.dataset.state = name;
    state.textContent = text;
    sendButton.disabled = !open;
    historyButton.disabled = !open;
    hint.hidden = open;
    reconnectButton.hidden = name !== "closed";
  }

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    setState("connecting", "connecting…");
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      scheduleRetry();
      return;
    }
    ws.binaryType = "arraybuffer";
    socket = ws;
    // Events of a socket that has been replaced are stale and ignored.
    ws.addEventListener("open", () => {
      if (socket !== ws) return;
      failures = 0;
      setState("open", "connected");
    });
    ws.addEventListener("message", (event) => {
      if (socket === ws) show(event.data);
    });
    ws.addEventListener("close", () => {
      if (socket !== ws) return;
      socket = null;
      scheduleRetry();
    });
  }

  function scheduleRetry() {
    const base = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** failures);
    failures = Math.min(failures + 1, 16);
    // Jitter only shortens the wait, so the cap holds and clients that lost
    // the hub together do not all come back in the same instant.
    const delay = base * (0.8 + 0.2 * Math.random());
    setState("closed", "disconnected — retrying in " + Math.ceil(delay / 1000) + " s");
    retryTimer = setTimeout(connect, delay);
  }

  function reconnectNow() {
    if (socket) {
      const old = socket;
      socket = null;
      old.close();
    }
    connect();
  }

  function send(text) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return false;
    socket.send(text);
    return true;
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    // A line ends with LF, as a terminal client's does.
    if (send(line.value + "\n")) line.value = "";
    line.focus();
  });

  historyButton.addEventListener("click", () => {
    send("%\n");
  });

  reconnectButton.addEventListener("click", () => {
    reconnectNow();
    line.focus();
  });

  // Coming back online is a better moment to retry than a timer's guess.
  window.addEventListener("online", () => {
    if (state.dataset.state === "closed") reconnectNow();
  });

  line.focus();
  connect();
})();
