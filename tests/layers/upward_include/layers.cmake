set(VOSKETRA_LAYERS bottom top)
set(VOSKETRA_LAYER_bottom
  low
)
set(VOSKETRA_LAYER_top
  high
)
