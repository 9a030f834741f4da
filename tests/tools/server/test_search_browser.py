#!/usr/bin/python3
# The search pages in a real browser: Debian's chromium, headless, driven
# through chromium-driver by python3-selenium. The test starts cddb-server
# on a copy of the sample database with one hostile record added, types a
# query, submits it, opens a record, checks its track list, and saves a
# screenshot of the results and of a record page (their paths are printed).
#
#   test_search_browser.py SERVER SAMPLE_DB ARTEFACT_DIR
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as ready
from selenium.webdriver.support.ui import WebDriverWait

HOSTILE_TITLE = "<script>window.pwned=1</script> \"Quotes\" & <b>bold</b>"


def disc_id(offsets, length_seconds):
    def digits(n):
        return sum(int(c) for c in str(n))
    total = sum(digits(o // 75) for o in offsets)
    return "%08x" % ((total % 255) << 24 | (length_seconds - offsets[0] // 75) << 8 | len(offsets))


def hostile_record():
    offsets = [150, 15000, 30000]
    length = 600
    text = "# xmcd\n#\n# Track frame offsets:\n"
    text += "".join("#\t%d\n" % o for o in offsets)
    text += "#\n# Disc length: %d seconds\n#\n# Revision: 0\n#\n" % length
    ident = disc_id(offsets, length)
    text += "DISCID=%s\nDTITLE=Mallory / %s\nDYEAR=2024\nDGENRE=Noise\n" % (ident, HOSTILE_TITLE)
    text += "TTITLE0=<img src=x onerror=\"window.pwned=2\">\nTTITLE1=Second\nTTITLE2=Third\n"
    text += "EXTD=\nEXTT0=\nEXTT1=\nEXTT2=\nPLAYORDER=\n"
    return ident, text


def start_server(program, db):
    server = subprocess.Popen([program, "--db", db, "--port", "0", "--cddbp-port", "0"],
                              stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
    base = "http://127.0.0.1:%d" % port
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(base + "/api/v1/search?q=harbour", timeout=5) as reply:
                if reply.status == 200:
                    return server, base
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("the search index was not ready in 20 s")


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1000,900", "--user-data-dir=" + profile):
        options.add_argument(flag)
    # The sandbox cannot start as root; for anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # Its caches and crash reports go to the scratch folder, not to a home
    # that a package build may not have.
    env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
    browser.set_page_load_timeout(20)
    return browser


def no_alert(browser):
    try:
        browser.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def main():
    program, sample, artefacts = sys.argv[1:4]
    os.makedirs(artefacts, exist_ok=True)
    failures = []

    def check(condition, what):
        print(("ok      " if condition else "FAILED  ") + what)
        if not condition:
            failures.append(what)

    scratch = tempfile.mkdtemp(prefix="cddb-browser-")
    db = os.path.join(scratch, "db")
    shutil.copytree(sample, db)
    ident, text = hostile_record()
    with open(os.path.join(db, "misc", ident), "w", encoding="utf-8") as f:
        f.write(text)
    server = browser = None
    try:
        server, base = start_server(program, db)
        browser = start_browser(os.path.join(scratch, "profile"))
        wait = WebDriverWait(browser, 15)

        browser.get(base + "/")
        box = wait.until(ready.presence_of_element_located((By.ID, "q")))
        check(browser.find_element(By.CSS_SELECTOR, "label[for=q]").text != "", "the search box has a label")
        box.send_keys("harbour lig")
        box.send_keys(Keys.ENTER)
        wait.until(ready.presence_of_element_located((By.CSS_SELECTOR, "ol.results li a")))
        results = browser.find_elements(By.CSS_SELECTOR, "ol.results li a")
        check(any("Harbour Lights" in r.text for r in results), "the results list Harbour Lights")
        body = browser.find_element(By.TAG_NAME, "body").text
        check("record" in body and "match" in body, "the results page says how many match")
        shot = os.path.join(artefacts, "search-results.png")
        check(browser.save_screenshot(shot) and os.path.getsize(shot) > 5000, "screenshot of the results saved")
        print("screenshot: " + shot)

        link = next(r for r in results if "Harbour Lights" in r.text)
        link.click()
        wait.until(ready.presence_of_element_located((By.CSS_SELECTOR, "table.tracks tbody tr")))
        rows = browser.find_elements(By.CSS_SELECTOR, "table.tracks tbody tr")
        check(len(rows) == 10, "the record lists its 10 tracks (%d)" % len(rows))
        check("Saltwater Radio" in rows[1].text, "track 2 is Saltwater Radio")
        check(rows[0].find_elements(By.TAG_NAME, "td")[2].text.count(":") == 1, "each track shows its length")
        check(browser.find_element(By.TAG_NAME, "h1").text == "Harbour Lights", "the record's title heads the page")
        shot = os.path.join(artefacts, "search-record.png")
        check(browser.save_screenshot(shot) and os.path.getsize(shot) > 5000, "screenshot of the record saved")
        print("screenshot: " + shot)

        browser.get(base + "/search?q=mallory")
        wait.until(ready.presence_of_element_located((By.CSS_SELECTOR, "ol.results li a")))
        first = browser.find_element(By.CSS_SELECTOR, "ol.results li a")
        check(HOSTILE_TITLE in first.text, "a hostile title shows as text in the results")
        first.click()
        wait.until(ready.presence_of_element_located((By.TAG_NAME, "h1")))
        check(browser.find_element(By.TAG_NAME, "h1").text == HOSTILE_TITLE, "and as the record's heading")
        check(browser.find_elements(By.CSS_SELECTOR, "main b, main img") == [], "its markup made no elements")
        check(browser.execute_script("return document.scripts.length") == 0, "the page holds no script")
        check(browser.execute_script("return typeof window.pwned") == "undefined", "nothing of it ran")
        check(no_alert(browser), "no alert is open")
        shot = os.path.join(artefacts, "search-hostile.png")
        browser.save_screenshot(shot)
        print("screenshot: " + shot)
    finally:
        if browser:
            browser.quit()
        if server:
            server.terminate()
            server.wait(10)
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
