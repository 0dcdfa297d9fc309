"use strict";

(function () {
  const MAX_ENTRIES = 2000;
  // The chunks the kept entries hold in all; the oldest go first past it.
  const MAX_KEPT_BYTES = 32 * 1024 * 1024;
  // A screenful of a chunk: past this many line breaks or characters it is
  // shown shortened.
  const SHORT_LINES = 24;
  const SHORT_SHOWN = 2048;
  // A chunk shown whole is laid out in parts of this many line breaks or
  // characters, as many as fit in PART_MS at a time.
  const PART_LINES = 64;
  const PART_SHOWN = 4096;
  const PART_MS = 10;
  // The longest run of bytes that are not text shown a placeholder a byte.
  const SHORT_RUN = 3;
  const FIRST_DELAY_MS = 1000;
  const MAX_DELAY_MS = 30000;
  const PLACEHOLDER = "\uFFFD";
  // A chunk that opens with this is the hub's answer to a history request.
  const HISTORY_MARKER = "00000000000000@";
  // The hub's subprotocol (its README, "The page's protocol"): each chunk
  // comes with its position, and a page that comes back is sent what it
  // missed.
  const PROTOCOL = "trelvana.v1";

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

  // What each kept entry holds: its chunk, whether shown whole or kept for
  // its button.
  const sizes = new WeakMap();
  let keptBytes = 0;
  let socket = null;
  let failures = 0; // consecutive attempts that closed without opening
  let retryTimer = 0;
  // Where the page is in the room's stream: the epoch and the position of
  // the last chunk shown (or the point it started at).
  let epoch = null;
  let position = 0;

  // Byte length of the line break at bytes[i]: CR LF or LF; 0 when there is
  // none. A lone CR is a control byte like any other.
  function breakLength(bytes, i) {
    if (bytes[i] === 0x0a) return 1;
    return bytes[i] === 0x0d && bytes[i + 1] === 0x0a ? 2 : 0;
  }

  // Byte length of the character starting at bytes[i] when it is shown as
  // itself, or 0 when bytes[i] is not text (a line break is neither: callers
  // take breaks first). Continuation bytes after a byte that is not text,
  // never valid on their own, are not text either.
  function shownLength(bytes, i) {
    const lead = bytes[i];
    if (lead < 0x80) return (lead >= 0x20 && lead !== 0x7f) || lead === 0x09 ? 1 : 0;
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

  const numbers = new Intl.NumberFormat("en");

  function bytesText(count) {
    return numbers.format(count) + (count === 1 ? " byte" : " bytes");
  }

  // One element for a run of bytes that are not text, however long: a
  // placeholder a byte for a short run, a placeholder and the count for a
  // longer one, so that a run costs a few characters to lay out whatever its
  // length; the title says it in words. As an image it is its title to
  // assistive technology, not a recital of placeholders.
  function placeholders(run) {
    const span = document.createElement("span");
    span.className = "nontext";
    span.setAttribute("role", "img");
    span.title = bytesText(run) + (run === 1 ? " that is not text" : " that are not text");
    span.textContent = run <= SHORT_RUN ? PLACEHOLDER.repeat(run) : PLACEHOLDER + "\u00d7" + numbers.format(run);
    return span;
  }

  // A chunk as it is shown: its bytes up to end, without the final LF or
  // CR LF, which ends the entry and shows nothing.
  function chunkOf(bytes, history) {
    let end = bytes.length;
    if (bytes[end - 1] === 0x0a) end -= end > 1 && bytes[end - 2] === 0x0d ? 2 : 1;
    return { bytes, end, history };
  }

  // Appends to box the chunk's bytes from `from` as text nodes and
  // placeholder runs, until the chunk's end or until the part has maxLines
  // line breaks or maxShown characters; returns where it stopped, always
  // between two characters. Received bytes only ever reach the DOM as text,
  // never as markup. Every LF and CR LF but the final one breaks the line;
  // a history reply is the log's lines, each ended by CR LF, and there a
  // line's own final LF (its chunk's) shows nothing either.
  function renderPart(chunk, from, box, maxLines, maxShown) {
    const { bytes, end, history } = chunk;
    let text = "";
    let textStart = from;
    let shown = 0;
    let lines = 0;
    const takeText = (upTo) => {
      if (upTo > textStart) text += decoder.decode(bytes.subarray(textStart, upTo));
    };
    const flushText = () => {
      if (text) box.appendChild(document.createTextNode(text));
      text = "";
    };
    let i = from;
    while (i < end && shown < maxShown && lines < maxLines) {
      const lineBreak = breakLength(bytes, i);
      if (lineBreak > 0) {
        takeText(i);
        const linesOwnEnd = history && lineBreak === 1 && breakLength(bytes, i + 1) === 2;
        if (!linesOwnEnd) {
          text += "\n";
          lines++;
          shown++;
        }
        i += lineBreak;
        textStart = i;
        continue;
      }
      const length = shownLength(bytes, i);
      if (length > 0) {
        i += length;
        shown++;
        continue;
      }
      takeText(i);
      flushText();
      let runEnd = i + 1;
      while (runEnd < end && breakLength(bytes, runEnd) === 0 && shownLength(bytes, runEnd) === 0) runEnd++;
      const span = placeholders(runEnd - i);
      box.appendChild(span);
      shown += span.textContent.length;
      i = runEnd;
      textStart = i;
    }
    takeText(i);
    flushText();
    return i;
  }

  // A chunk past a screenful shows its first screenful, and the rest waits
  // behind a button: no chunk costs the page more than that in nodes and
  // layout until someone asks for it.
  function shorten(entry, chunk, next) {
    entry.classList.add("short");
    const more = document.createElement("span");
    more.className = "more";
    more.textContent = "\u2026";
    const button = document.createElement("button");
    button.type = "button";
    button.className = "whole";
    button.textContent = "Show all " + bytesText(chunk.bytes.length);
    button.addEventListener("click", () => {
      more.remove();
      button.remove();
      entry.classList.replace("short", "whole");
      // The button is gone: the focus stays with what it showed.
      entry.tabIndex = -1;
      entry.focus({ preventScroll: true });
      showRest(entry, chunk, next);
    });
    entry.append(more, button);
  }

  // The rest of a chunk, shown a part at a time between the page's other
  // work, each part a block of its own: laying out a block costs what its
  // part holds, so a chunk of any size, even one that alternates text with
  // bytes that are not text, never holds the page up. A part's edge looks
  // like the wrap of a long line.
  function showRest(entry, chunk, from) {
    const until = performance.now() + PART_MS;
    while (from < chunk.end && performance.now() < until) {
      const part = document.createElement("div");
      part.className = "part";
      from = renderPart(chunk, from, part, PART_LINES, PART_SHOWN);
      entry.appendChild(part);
    }
    // An entry dropped from the log is shown no further.
    if (from < chunk.end && entry.isConnected) setTimeout(showRest, 0, entry, chunk, from);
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

  // A text frame is valid UTF-8, so re-encoding its string gives back the
  // bytes the hub sent; both frame kinds then take the same path.
  function bytesOf(data) {
    return typeof data === "string" ? encoder.encode(data) : new Uint8Array(data);
  }

  function keep(entry, size) {
    log.appendChild(entry);
    sizes.set(entry, size);
    keptBytes += size;
    while (log.childElementCount > MAX_ENTRIES || keptBytes > MAX_KEPT_BYTES) {
      keptBytes -= sizes.get(log.firstElementChild);
      log.firstElementChild.remove();
    }
  }

  // The hub could not send everything since the page was last here.
  function showMissed(count) {
    const stick = atBottom();
    const entry = document.createElement("div");
    entry.className = "entry missed";
    entry.setAttribute("role", "note");
    entry.textContent = count === null
      ? "Messages may have been missed while disconnected."
      : numbers.format(count) + (count === 1 ? " message" : " messages") + " may have been missed while disconnected.";
    keep(entry, 0);
    if (stick) log.scrollTop = log.scrollHeight;
  }

  // One message in the hub's protocol: a chunk behind its position's line,
  // or the hub's own word.
  function receive(bytes) {
    if (bytes[0] >= 0x30 && bytes[0] <= 0x39) {
      const end = bytes.indexOf(0x0a);
      const at = Number(decoder.decode(bytes.subarray(0, end)));
      // Never shown twice, whatever comes.
      if (at <= position) return;
      position = at;
      show(bytes.subarray(end + 1));
      return;
    }
    const words = decoder.decode(bytes).split(" ");
    if (words[0] === "epoch") {
      epoch = words[1];
      position = Number(words[2]);
    } else if (words[0] === "missed") {
      showMissed(words.length > 1 ? Number(words[1]) : null);
    }
  }

  function show(bytes) {
    const stick = atBottom();
    const entry = document.createElement("div");
    const history = startsWith(bytes, HISTORY_MARKER);
    entry.className = history ? "entry history" : "entry";
    const chunk = chunkOf(bytes, history);
    const next = renderPart(chunk, 0, entry, SHORT_LINES, SHORT_SHOWN);
    if (next < chunk.end) shorten(entry, chunk, next);
    keep(entry, bytes.length);
    if (stick) log.scrollTop = log.scrollHeight;
  }

  function setState(name, text) {
    const open = name === "open";
    state.dataset.state = name;
    state.textContent = text;
    sendButton.disabled = !open;
    historyButton.disabled = !open;
    hint.hidden = open;
    // The field is described by the hint only while the hint is true.
    if (open) line.removeAttribute("aria-describedby");
    else line.setAttribute("aria-describedby", "hint");
    reconnectButton.hidden = name !== "closed";
  }

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    setState("connecting", "connecting…");
    let ws;
    try {
      // Where it was, so that the hub sends what it missed.
      const from = epoch === null ? "" : "?epoch=" + encodeURIComponent(epoch) + "&after=" + position;
      ws = new WebSocket(url + from, [PROTOCOL]);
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
      if (socket !== ws) return;
      // A hub that does not speak the protocol sends the chunks alone.
      if (ws.protocol === PROTOCOL) receive(bytesOf(event.data));
      else show(bytesOf(event.data));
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
