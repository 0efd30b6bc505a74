# fish completion for zelvo-agent: one option, written as --port=PORT
complete -c zelvo-agent -f
complete -c zelvo-agent -n "test (count (commandline -opc)) -eq 1" -l port -x -d 'listen on this port instead of 19527'
