# The backend's libraries in road order, one folder each: a module (a file pair in
# backend/<layer>/) belongs to the layer of its folder and may include only modules of its own
# layer or an earlier one. The build refuses a module outside the layers' folders and an include
# that points up the road (cmake/check_layers.cmake).
#
#   base      includes nothing of ours but the platform layer: the desktop program links this alone
#   config    fixed paths, configuration, accounts and their workspaces, and the records every
#             stage shares
#   capture   live rooms, recording, imports, the session's product
#   speech    speech to text, correction, the cloud and chat models, clip analysis
#   clips     cutting, rendering and checking clips
#   review    the seller's review, publishing and the session's acceptance
#   roles     the processes (monitor, workers, service, supervisor) and the local API
set(VOSKETRA_LAYERS base config capture speech clips review roles)

# Folders of backend/ that are no layer: the developer commands, which sit above all of them.
set(VOSKETRA_BACKEND_OTHER_FOLDERS dev)
