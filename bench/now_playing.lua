-- wrk script for bench/delivery_bench.sh: every request asks
-- GET /api/screen/now as one of many paired screens.
--
--   [NOW_PACE_MS=1000] wrk ... -s bench/now_playing.lua <url> -- <token file>
--
-- The token file holds one screen token a line. The requests of each wrk
-- thread go round the tokens in turn, each thread starting at its own place,
-- so every screen asks about as often as every other and the agent sees all
-- of them as they would poll. Without NOW_PACE_MS every connection asks
-- again as soon as it has its answer; with it, each waits about that many
-- milliseconds before each request.

local counter = 0

function setup(thread)
  thread:set("offset", counter)
  counter = counter + 1
end

local requests = {}
local next_index = 1

function init(args)
  local file = assert(io.open(args[1], "r"), "cannot open the token file")
  for token in file:lines() do
    if token ~= "" then
      requests[#requests + 1] = wrk.format("GET", "/api/screen/now",
                                           { ["X-Screen-Token"] = token })
    end
  end
  file:close()
  assert(#requests > 0, "the token file is empty")
  math.randomseed(os.time() * 1000 + offset)
  -- Threads start spread over the tokens (golden-ratio steps: apart for
  -- any number of threads).
  local step = (offset * 0.6180339887) % 1
  next_index = math.floor(step * #requests) + 1
end

-- Paced, each wait is drawn between half and one and a half times the pace,
-- so that the connections do not all ask in the same millisecond (screens
-- are not started in step).
local pace = tonumber(os.getenv("NOW_PACE_MS") or "")
if pace then
  function delay()
    return math.floor(pace * (0.5 + math.random()))
  end
end

function request()
  local r = requests[next_index]
  next_index = next_index % #requests + 1
  return r
end
