#version 120
#extension GL_ARB_texture_rectangle : enable
// Motion blur: the picture smeared along one direction, the average of eight taps along it per pass.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float angle;    // direction of the streak, degrees counter-clockwise from the right
uniform float radius;   // length of the whole streak, in picture heights
uniform float spacing;  // tap spacing in sixty-fourths of the streak (0: a plain copy)

void main() {
    vec2 at = gl_TexCoord[0].st;
#ifdef COPY
    gl_FragColor = texture2DRect(inputImage, at);
#else
    // The composition runs this twice at half size, the second time with the taps eight times as far
    // apart, so sixty-four even taps span the whole streak.
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    float turn = radians(angle);
    vec2 stride = vec2(cos(turn), up * sin(turn)) * (radius * inputImageSize.y * spacing / 64.0);
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 8; ++i) sum += texture2DRect(inputImage, at + (float(i) - 3.5) * stride);
    gl_FragColor = sum / 8.0;
#endif
}
