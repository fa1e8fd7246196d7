"""What hello and hello_module print: one greeting line per rank."""


def greeting(rank, count):
    return b" Hello from rank:%12d  of total%12d  processes." % (rank, count)
