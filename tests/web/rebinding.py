#!/usr/bin/python3
"""DNS rebinding in a real browser (Chromium through Selenium):

    rebinding.py WEB NAME

Chromium resolves NAME to 127.0.0.1, as a rebinding name resolves to the
victim's machine once its owner has changed the answer. The browser opens
http://NAME:WEB/, and a script of that origin (the attacker's page after
the switch) opens ws://NAME:WEB/ws, whose Origin is then the page's own.
Prints what the page's request was answered with (its title, or the body's
first line) and whether the WebSocket opened: "page TEXT" and
"websocket open|refused".
"""
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

OPEN_WEBSOCKET = """
const done = arguments[arguments.length - 1];
const socket = new WebSocket(arguments[0]);
socket.onopen = () => { socket.close(); done('open'); };
socket.onerror = () => done('refused');
setTimeout(() => done('no answer'), 10000);
"""


def main():
    web_port, name = int(sys.argv[1]), sys.argv[2]
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-extensions", "--host-resolver-rules=MAP %s 127.0.0.1" % name):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(15)
        origin = "http://%s:%d" % (name, web_port)
        driver.get(origin + "/")
        shown = driver.title or driver.execute_script("return document.body.innerText").split("\n")[0]
        print("page", shown, flush=True)
        print("websocket", driver.execute_async_script(OPEN_WEBSOCKET, "ws://%s:%d/ws" % (name, web_port)),
              flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
