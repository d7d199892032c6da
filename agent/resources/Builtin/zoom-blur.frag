#version 120
#extension GL_ARB_texture_rectangle : enable
// Zoom blur: the picture streaked out from the centre, the average of a few taps towards the centre per pass.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float amount;   // 0 to 0.6: the streak reaches in to (1 - amount) of the pixel's distance
uniform float taps;     // taps in this pass
uniform float shrink;   // each tap's scale over the last one's

void main() {
    vec2 at = gl_TexCoord[0].st;
#ifdef COPY
    gl_FragColor = texture2DRect(inputImage, at);
#else
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // Tap i is at scale shrink^i, shrink being (1 - amount)^(spacing / 32). The composition runs
    // this twice at a quarter of the size, 4 taps 1 apart and then 8 taps 4 apart; scales
    // multiply from pass to pass, so the two make 32 evenly spread taps.
    float scale = 1.0;
    vec4 sum = vec4(0.0);
    for (float i = 0.0; i < taps; ++i) {
        sum += texture2DRect(inputImage, centre + d * scale);
        scale *= shrink;
    }
    gl_FragColor = sum / taps;
#endif
}
