-- serve.lua - the wrk script of bench/serve.sh: cycles through the cone
-- searches given after "--" (pairs TARGET COUNT) and checks every answer:
-- status 200, a whole VOTable, and as many rows as the tool counts for the
-- field (told apart by the RA the answer echoes).
local targets, wanted = {}, {}
local next_target = 0
local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    for i = 1, #args, 2 do
        targets[#targets + 1] = args[i]
        local ra = args[i]:match("RA=([^&]+)")
        wanted[string.format("%.10g", tonumber(ra))] = tonumber(args[i + 1])
    end
    right, wrong = 0, 0
end

function request()
    next_target = next_target % #targets + 1
    return wrk.format("GET", targets[next_target])
end

function response(status, headers, body)
    local ra = body:match('<PARAM name="RA"[^>]* value="([^"]+)"')
    local _, rows = body:gsub("<TR>", "")
    if status == 200 and ra and wanted[ra] == rows and body:sub(-11) == "</VOTABLE>\n" then
        right = right + 1
    else
        wrong = wrong + 1
    end
end

function done(summary, latency, requests)
    local r, w = 0, 0
    for _, t in ipairs(threads) do
        r = r + t:get("right")
        w = w + t:get("wrong")
    end
    local e = summary.errors
    io.write(string.format("wrk: %d answers right, %d wrong, %d socket errors (%d connect, %d read, %d write, %d timeout), %d non-2xx\n",
        r, w, e.connect + e.read + e.write + e.timeout, e.connect, e.read, e.write, e.timeout, e.status))
    io.write(string.format("wrk: %.1f queries/s, p50 %.2f ms, p99 %.2f ms\n",
        summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
