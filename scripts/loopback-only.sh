# Sourced by the test scripts: `"${loopback_only[@]}" COMMAND` runs COMMAND with
# every proxy variable aimed at a loopback port where nothing listens, loopback
# itself excepted, so a test that reaches for another host fails at once
# instead of reaching it. (Only around the tests: apt-get honours these too.)
proxy=http://127.0.0.1:9
loopback_only=(env "http_proxy=$proxy" "https_proxy=$proxy" "all_proxy=$proxy"
  "HTTP_PROXY=$proxy" "HTTPS_PROXY=$proxy" "ALL_PROXY=$proxy"
  "no_proxy=127.0.0.1,localhost,::1" "NO_PROXY=127.0.0.1,localhost,::1")
