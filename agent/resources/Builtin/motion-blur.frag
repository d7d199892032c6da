#version 120
#extension GL_ARB_texture_rectangle : enable
// Motion blur: the picture smeared along one direction, the average of a few taps along it per pass.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float angle;    // direction of the streak, degrees counter-clockwise from the right
uniform float radius;   // length of the whole streak, in picture heights
uniform float taps;     // taps in this pass
uniform float spacing;  // between taps, in thirty-seconds of the streak

void main() {
    vec2 at = gl_TexCoord[0].st;
#ifdef COPY
    gl_FragColor = texture2DRect(inputImage, at);
#else
    // The composition runs this twice at a quarter of the size, 4 taps 1 apart and then 8 taps
    // 4 apart, so 32 even taps span the whole streak.
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    float turn = radians(angle);
    vec2 stride = vec2(cos(turn), up * sin(turn)) * (radius * inputImageSize.y * spacing / 32.0);
    vec2 first = at - 0.5 * (taps - 1.0) * stride;
    vec4 sum = vec4(0.0);
    for (float i = 0.0; i < taps; ++i) sum += texture2DRect(inputImage, first + i * stride);
    gl_FragColor = sum / taps;
#endif
}
